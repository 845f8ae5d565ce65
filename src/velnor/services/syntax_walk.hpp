// Iteration over every node of a syntax tree in the order of the standard `ast.walk`.
//
// When `ast.walk` (and the helpers it calls) are the standard ones, the tree is walked here,
// breadth-first and lazily exactly as `ast.walk` does: a node's children are read when the node
// is handed out. Otherwise the patched `walk` is called and its iterator followed.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace velnor::corlap {

// The standard walk as the `ast` module had it at load, and what a tree from the standard
// parse is made of.
struct StandardWalk {
    rt::Ref walk;
    rt::Ref iter_child_nodes;
    rt::Ref iter_fields;
    rt::Ref ast_class;
    rt::Ref parse;
    rt::Ref compile;  // the builtin that `parse` calls
    std::vector<std::pair<rt::Ref, unsigned int>> node_classes;  // each with its version tag

    void capture(rt::Obj ast_module);
    bool is(PyObject* walk_function) const;
    // Whether `parse_function` is the standard parse, compiling with the builtin compile.
    bool parses(PyObject* parse_function) const;
    // Whether no node class (nor a base of one) has changed since load.
    bool node_classes_unchanged() const noexcept;
};

// How to read the `_fields` of one node type straight from the instance dict. It holds while
// the type and its bases are unchanged, which the type's version tag tells: then a field for
// which the type defines no attribute, or a plain (non-descriptor) one, is what the instance
// dict holds, or else that class attribute, exactly as getattr finds it. Plans are never changed
// once made, so one stays valid while a node is read even if Python code run meanwhile (a
// property, say) makes new ones.
struct FieldPlan {
    rt::Ref type;
    unsigned int version = 0;
    rt::Ref fields;            // the type's `_fields` tuple
    std::uint64_t direct = 0;  // bit i: field i is the instance dict's, else the class attribute
    std::vector<rt::Ref> defaults;  // per field: a plain class attribute of that name, or empty
    bool statement_free = false;    // an expression, a context, an operator, an argument list...
};

class SyntaxWalk {
public:
    SyntaxWalk(const StandardWalk& standard, rt::Obj walk_function, rt::Obj tree);
    rt::Ref next();

    // Subtrees that cannot hold a statement may be skipped only while the caller knows that
    // nothing but standard code has made or seen the tree: such a subtree holds no definition and
    // reading it has no effect. Reading a node the generic way (where Python code may run) ends it.
    void skip_statement_free(bool skip) noexcept { skipping_ = skip && !iterator_; }

private:
    using Ref = rt::Ref;
    static const FieldPlan* plan_of(PyObject* node);
    void push_children(PyObject* node, const FieldPlan* plan);
    bool push_planned_children(PyObject* node, const FieldPlan* plan);
    void push_value(Ref value);
    void push_field(PyObject* node, PyObject* field);
    void push_list_items(PyObject* list);
    void push_if_node(PyObject* value);
    bool is_node(PyObject* value) const;

    rt::Ref iterator_;  // a patched walk's iterator; empty when walking natively
    PyObject* ast_class_ = nullptr;
    bool skipping_ = false;
    std::deque<rt::Ref> pending_;
};

}  // namespace velnor::corlap
