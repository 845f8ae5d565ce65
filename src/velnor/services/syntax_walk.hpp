// Iteration over every node of a syntax tree in the order of the standard `ast.walk`.
//
// When `ast.walk` (and the helpers it calls) are the standard ones, the tree is walked here,
// breadth-first and lazily exactly as `ast.walk` does: a node's children are read when the node
// is handed out. Otherwise the patched `walk` is called and its iterator followed.
#pragma once

#include <cstdint>
#include <deque>

#include "runtime/runtime.hpp"

namespace velnor::corlap {

// The standard walk as the `ast` module had it at load.
struct StandardWalk {
    rt::Ref walk;
    rt::Ref iter_child_nodes;
    rt::Ref iter_fields;
    rt::Ref ast_class;

    void capture(rt::Obj ast_module);
    bool is(PyObject* walk_function) const;
};

// How to read the `_fields` of one node type straight from the instance dict. It holds while
// the type and its bases are unchanged, which the type's version tag tells: then a field the
// type defines no attribute for is exactly what the instance dict holds. Plans are never changed
// once made, so one stays valid while a node is read even if Python code run meanwhile (a
// property, say) makes new ones.
struct FieldPlan {
    rt::Ref type;
    unsigned int version = 0;
    rt::Ref fields;            // the type's `_fields` tuple
    std::uint64_t direct = 0;  // bit i: no class attribute named like field i
};

class SyntaxWalk {
public:
    SyntaxWalk(const StandardWalk& standard, rt::Obj walk_function, rt::Obj tree);
    rt::Ref next();

private:
    using Ref = rt::Ref;
    void push_children(PyObject* node);
    bool push_planned_children(PyObject* node);
    void push_value(Ref value);
    void push_field(PyObject* node, PyObject* field);
    void push_list_items(PyObject* list);
    void push_if_node(PyObject* value);
    bool is_node(PyObject* value) const;

    rt::Ref iterator_;  // a patched walk's iterator; empty when walking natively
    PyObject* ast_class_ = nullptr;
    std::deque<rt::Ref> pending_;
};

}  // namespace velnor::corlap
