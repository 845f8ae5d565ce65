// Iteration over every node of a syntax tree in the order of the standard `ast.walk`.
//
// When `ast.walk` (and everything a call of it runs) is the standard one, the tree is walked
// here, breadth-first and lazily exactly as `ast.walk` does: a node's children are read when the
// node is handed out. Otherwise the patched `walk` is called and its iterator followed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/collector.hpp"
#include "runtime/host.hpp"
#include "runtime/runtime.hpp"

namespace velnor::corlap {

// The standard `ast` module as corlap found it at load: its walk and parse, and the node
// classes a tree of the standard parse is made of.
struct StandardAst final : rt::Snapshot {
    rt::Ref module;
    rt::StandardFunction walk, iter_child_nodes, iter_fields, parse;
    rt::KeptName collections_module, deque;  // what `from collections import deque` finds
    rt::Ref ast_class, function_def, async_function_def, name, call;  // the classes the predicate reads
    std::vector<std::pair<rt::Ref, unsigned int>> node_classes;  // each with its version tag
    std::vector<rt::Ref> statement_free_bases;
    // The host's symbol-table builder, `_symtable.symtable`: it runs the parse of `ast.parse`
    // without making the tree's objects. Empty when the host has none of its own.
    rt::Ref symbol_table;

    void capture(PyObject* ast_module, rt::Ref symbol_table_builder);
    // Whether a call of `walk_function` would run the standard walk.
    bool walks(PyObject* walk_function) const;
    // Whether a call of `parse_function` would run the standard parse (and builtin compile).
    bool parses(PyObject* parse_function) const;
    // Whether no node class (nor a base of one) has changed since load.
    bool node_classes_unchanged() const;
    int traverse(visitproc visit, void* arg) const override;
};

// How to read the `_fields` of one node type straight from the instance dict. It holds while
// the type's version tag is the one it was made for: then a field for which the type defines no
// attribute, or a plain (non-descriptor) one, is what the instance dict holds, or else that
// class attribute, exactly as getattr finds it. A plan owns no Python object (class attributes
// are read from the type when used, and `_fields` is the tuple the unchanged type holds), so
// dropping plans runs no code, and a plan of a type that has gone is never matched again
// (version tags are not reused).
struct FieldPlan {
    PyTypeObject* type = nullptr;  // identity only
    unsigned int version = 0;
    PyObject* fields = nullptr;   // the type's `_fields`: borrowed, valid while `reads` holds
    std::uint64_t direct = 0;     // bit i: field i is the instance dict's, else the class attribute
    bool statement_free = false;  // an expression, a context, an operator, an argument list...
    bool planned = false;         // false: the type's nodes need the generic lookup
    // The slots of the first fields in the dicts of the type's nodes (see host::read_slot), as
    // they were learnt against `slot_layout` (identity only); -1: none.
    static constexpr std::size_t slotted_fields = 8;
    const void* slot_layout = nullptr;
    std::array<std::int16_t, slotted_fields> slots = {-1, -1, -1, -1, -1, -1, -1, -1};

    // Whether the plan still describes `node`: of that type, the type unchanged.
    bool reads(PyObject* node) const;
};

// The nodes still to walk, first in first out: a ring of owned references that grows by doubling,
// so a push allocates only while the walk's front widens, and the nodes a few places ahead are
// at hand to be fetched from memory before they are read.
class NodeQueue {
public:
    NodeQueue() = default;
    // The nodes go one at a time, the last pushed first: a node's release may run a finaliser,
    // which an ending thread's unwind could not leave through a noexcept destructor.
    ~NodeQueue() noexcept(false);
    NodeQueue(const NodeQueue&) = delete;
    NodeQueue& operator=(const NodeQueue&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    void push(rt::Ref node);
    rt::Ref pop() noexcept;
    void swap(NodeQueue& other) noexcept;
    // The node `offset` places behind the front (borrowed; offset < size()).
    PyObject* peek(std::size_t offset) const noexcept { return slots_[(head_ + offset) & (capacity_ - 1)]; }
    int traverse(visitproc visit, void* arg) const;

private:
    void grow();

    std::unique_ptr<PyObject*[]> slots_;
    std::size_t capacity_ = 0;  // a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class SyntaxWalk {
public:
    // `standard` may be null (its module scope was cleared): the walk is then the generic one.
    SyntaxWalk(const StandardAst* standard, rt::Borrowed walk_function, rt::Borrowed tree);
    ~SyntaxWalk() noexcept(false) = default;
    SyntaxWalk(const SyntaxWalk&) = delete;
    SyntaxWalk& operator=(const SyntaxWalk&) = delete;
    rt::Ref next();

    // Subtrees that cannot hold a statement may be skipped only while the caller knows that
    // nothing but standard code has made or seen the tree: such a subtree holds no definition and
    // reading it has no effect. Reading a node the generic way (where Python code may run) ends
    // it. `pause`, held back since the parse, is kept while skipping, so that no code run by a
    // collection sees the fresh tree before the walk has read it; it ends with the skipping,
    // or, when the walk has read the whole tree that way, as the walk goes.
    void skip_statement_free(bool skip, rt::CollectorPause pause = {}) noexcept;
    // Stops skipping and gives up the pause, still held if it was, for the caller to keep while
    // no code but ours runs and to give back through `skip_statement_free`.
    rt::CollectorPause hand_over_pause() noexcept;
    // Makes the nodes still to walk those `ast.walk` holds at this point, before code other than
    // ours may see the tree: a subtree skipped is dropped unread, and `ast.walk` may not have
    // reached the end of it yet.
    void catch_up();

    // Everything the walk keeps, for the collector.
    int traverse(visitproc visit, void* arg) const;

private:
    using Ref = rt::Ref;
    void push_children(const Ref& node, const FieldPlan& plan);
    bool push_planned_children(const Ref& node, FieldPlan plan);
    void push_value(Ref value);
    void push_field(PyObject* node, PyObject* field);
    void push_list_items(PyObject* list);
    void push_if_node(Ref value);
    bool is_node(PyObject* value) const;
    void stop_skipping() noexcept;
    void prefetch_ahead() const noexcept;

    rt::Ref iterator_;   // a patched walk's iterator; empty when walking natively
    rt::Ref root_;       // the tree walked natively
    rt::Ref ast_class_;  // the standard AST class
    std::vector<Ref> statement_free_bases_;
    bool plain_leaves_ = false;          // no value of a builtin value type is a node
    bool skipping_ = false;
    bool dropped_ = false;               // a subtree was skipped since the walk last caught up
    PyObject* handed_out_ = nullptr;     // identity only: the node `next` gave last
    rt::CollectorPause pause_;  // held while skipping
    NodeQueue pending_;
};

}  // namespace velnor::corlap
