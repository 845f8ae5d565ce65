#include "velnor/services/syntax_walk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "runtime/host.hpp"

namespace velnor::corlap {

using namespace rt::literals;
using rt::Ref;

namespace host = rt::host;

namespace {

// Node classes whose subtrees hold no statement, so no definition: expressions and what only
// expressions and names are made of.
constexpr const char* statement_free_names[] = {
    "expr",  "expr_context", "boolop",  "operator",      "unaryop", "cmpop",      "arguments",
    "arg",   "keyword",      "alias",   "withitem",      "comprehension", "pattern", "type_ignore",
    "type_param",
};

bool is_subtype(PyObject* value, PyObject* base) noexcept {
    return PyType_Check(value) &&
           PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value), reinterpret_cast<PyTypeObject*>(base));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The standard ast

void StandardAst::capture(PyObject* ast_module, Ref symbol_table_builder) {
    symbol_table = std::move(symbol_table_builder);
    if (ast_module == nullptr || !PyModule_CheckExact(ast_module)) return;
    PyObject* names = PyModule_GetDict(ast_module);
    PyObject* sys_modules = PyImport_GetModuleDict();
    walk.capture(rt::KeptName::capture(names, "walk").value(), {"iter_child_nodes", "__import__"});
    iter_child_nodes.capture(rt::KeptName::capture(names, "iter_child_nodes").value(),
                             {"iter_fields", "AST", "isinstance", "list"});
    iter_fields.capture(rt::KeptName::capture(names, "iter_fields").value(), {"getattr", "AttributeError"});
    parse.capture(rt::KeptName::capture(names, "parse").value(), {"compile", "isinstance", "PyCF_ONLY_AST"});
    // The walk calls these very helpers, as captured: checked once here, not at each use.
    if (walk.read("iter_child_nodes") != iter_child_nodes.function() ||
        iter_child_nodes.read("iter_fields") != iter_fields.function()) {
        walk.capture(nullptr, {});
    }
    collections_module = rt::KeptName::capture(sys_modules, "collections");
    if (PyObject* collections = collections_module.value(); collections != nullptr && PyModule_Check(collections)) {
        deque = rt::KeptName::capture(PyModule_GetDict(collections), "deque");
    }
    ast_class = Ref::borrow(iter_child_nodes.read("AST"));
    function_def = Ref::borrow(rt::KeptName::capture(names, "FunctionDef").value());
    async_function_def = Ref::borrow(rt::KeptName::capture(names, "AsyncFunctionDef").value());
    name = Ref::borrow(rt::KeptName::capture(names, "Name").value());
    call = Ref::borrow(rt::KeptName::capture(names, "Call").value());
    module = Ref::borrow(ast_module);
    if (!ast_class || !PyType_Check(ast_class.get())) return;
    for (const char* name : statement_free_names) {
        PyObject* base = rt::KeptName::capture(names, name).value();
        if (base != nullptr && PyType_Check(base)) statement_free_bases.push_back(Ref::borrow(base));
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(names, &position, &key, &value)) {
        if (!is_subtype(value, ast_class)) continue;
        const unsigned int version = host::type_version(reinterpret_cast<PyTypeObject*>(value));
        if (version == 0) continue;
        node_classes.emplace_back(Ref::borrow(value), version);
    }
}

bool StandardAst::walks(PyObject* walk_function) const {
    return walk.holds(walk_function) && iter_child_nodes.holds(iter_child_nodes.function()) &&
           iter_fields.holds(iter_fields.function()) && collections_module.holds() && deque.holds();
}

bool StandardAst::parses(PyObject* parse_function) const { return parse.holds(parse_function); }

bool StandardAst::node_classes_unchanged() const {
    if (node_classes.empty()) return false;
    for (const auto& [cls, version] : node_classes) {
        if (host::type_version(reinterpret_cast<PyTypeObject*>(cls.get())) != version) return false;
    }
    return true;
}

int StandardAst::traverse(visitproc visit, void* arg) const {
    Py_VISIT(module.get());
    for (const rt::StandardFunction* kept : {&walk, &iter_child_nodes, &iter_fields, &parse}) {
        if (int failed = kept->traverse(visit, arg)) return failed;
    }
    if (int failed = collections_module.traverse(visit, arg)) return failed;
    if (int failed = deque.traverse(visit, arg)) return failed;
    Py_VISIT(ast_class.get());
    Py_VISIT(function_def.get());
    Py_VISIT(async_function_def.get());
    Py_VISIT(name.get());
    Py_VISIT(call.get());
    for (const auto& [cls, version] : node_classes) Py_VISIT(cls.get());
    for (const Ref& base : statement_free_bases) Py_VISIT(base.get());
    Py_VISIT(symbol_table.get());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Field plans

// The node holds its type, so the pointer is alive whenever it matches.
bool FieldPlan::reads(PyObject* node) const {
    return Py_TYPE(node) == type && host::type_version(type) == version;
}

namespace {

// The plans by node type: a direct-mapped table of recent types in front of a map of all. A plan
// is handed out by value, so a reader's copy outlives any change here; the map is emptied when it
// grows past its bound (types come and go in a long process). Finding a plan runs no code.
class FieldPlans {
public:
    FieldPlan find(PyTypeObject* type, const std::vector<Ref>& statement_free_bases) {
        const unsigned int version = host::type_version(type);
        if (version == 0) return {};
        FieldPlan& recent = recent_[rt::type_slot(type, recent_.size())];
        if (recent.type == type && recent.version == version) return recent;
        if (known_.size() >= max_plans) known_.clear();
        FieldPlan& known = known_[type];
        if (known.type != type || known.version != version) known = make(type, version, statement_free_bases);
        recent = known;
        return known;
    }

    // `plan` with the slots of its fields among the keys `dict` (a node's) holds, kept for the
    // next nodes while the plan is still the type's.
    FieldPlan with_slots_of(FieldPlan plan, PyObject* dict) {
        plan.slot_layout = host::slot_layout(dict);
        plan.slots.fill(-1);
        if (host::slots_readable(dict)) {
            const Py_ssize_t count = std::min<Py_ssize_t>(PyTuple_GET_SIZE(plan.fields), FieldPlan::slotted_fields);
            for (Py_ssize_t i = 0; i < count; ++i) {
                const Py_ssize_t slot = host::slot_of(dict, PyTuple_GET_ITEM(plan.fields, i));
                if (slot <= INT16_MAX) plan.slots[i] = static_cast<std::int16_t>(slot);
            }
        }
        FieldPlan& recent = recent_[rt::type_slot(plan.type, recent_.size())];
        if (recent.type == plan.type && recent.version == plan.version) recent = plan;
        if (auto known = known_.find(plan.type); known != known_.end() && known->second.version == plan.version) {
            known->second = plan;
        }
        return plan;
    }

private:
    // The plan for `type`; unplanned when its nodes need the generic lookup.
    static FieldPlan make(PyTypeObject* type, unsigned int version, const std::vector<Ref>& statement_free_bases) {
        FieldPlan plan{.type = type, .version = version};
        if (type->tp_getattro != PyObject_GenericGetAttr || !host::has_plain_dict(type)) return plan;
        PyObject* fields = host::type_lookup(type, "_fields"_id);
        if (fields == nullptr || !PyTuple_CheckExact(fields) || PyTuple_GET_SIZE(fields) > 64) return plan;
        plan.planned = true;
        plan.fields = fields;
        for (const Ref& base : statement_free_bases) {
            if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base.get()))) plan.statement_free = true;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            PyObject* field = PyTuple_GET_ITEM(fields, i);
            PyObject* attribute = PyUnicode_CheckExact(field) ? host::type_lookup(type, field) : nullptr;
            const bool plain = attribute == nullptr || Py_TYPE(attribute)->tp_descr_get == nullptr;
            if (PyUnicode_CheckExact(field) && plain) plan.direct |= std::uint64_t{1} << i;
        }
        return plan;
    }

    static constexpr std::size_t max_plans = 1024;
    std::unordered_map<PyTypeObject*, FieldPlan> known_;
    std::array<FieldPlan, 64> recent_{};
};

rt::ProcessWide<FieldPlans> kept_plans;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The nodes still to walk

NodeQueue::~NodeQueue() noexcept(false) {
    while (size_ > 0) {
        --size_;
        Ref node = Ref::steal(std::exchange(slots_[(head_ + size_) & (capacity_ - 1)], nullptr));
    }
}

void NodeQueue::push(Ref node) {
    if (size_ == capacity_) grow();
    slots_[(head_ + size_) & (capacity_ - 1)] = node.release();
    ++size_;
}

Ref NodeQueue::pop() noexcept {
    PyObject* node = std::exchange(slots_[head_], nullptr);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return Ref::steal(node);
}

void NodeQueue::swap(NodeQueue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
}

// Allocating runs no code: the nodes only move, in their order, to the front of the new ring.
void NodeQueue::grow() {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto slots = std::make_unique<PyObject*[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) slots[i] = peek(i);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
}

int NodeQueue::traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < size_; ++i) Py_VISIT(peek(i));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The walk

SyntaxWalk::SyntaxWalk(const StandardAst* standard, rt::Borrowed walk_function, rt::Borrowed tree) {
    if (standard != nullptr && standard->walks(walk_function)) {
        ast_class_ = standard->ast_class.copy();
        // A class of `type` itself keeps that metaclass: no `__instancecheck__` can come later.
        plain_leaves_ = ast_class_ && PyType_CheckExact(ast_class_.get()) &&
                        rt::excludes_builtin_values(reinterpret_cast<PyTypeObject*>(ast_class_.get()));
        for (const Ref& base : standard->statement_free_bases) statement_free_bases_.push_back(base.copy());
        root_ = Ref::borrow(tree);
        pending_.push(root_.copy());
    } else {
        iterator_ = rt::iter(rt::call(walk_function, tree));
    }
}

int SyntaxWalk::traverse(visitproc visit, void* arg) const {
    Py_VISIT(iterator_.get());
    Py_VISIT(root_.get());
    Py_VISIT(ast_class_.get());
    return pending_.traverse(visit, arg);
}

Ref SyntaxWalk::next() {
    if (iterator_) return rt::next(iterator_);
    while (!pending_.empty()) {
        prefetch_ahead();
        Ref node = pending_.pop();
        const FieldPlan plan = kept_plans->find(Py_TYPE(node.get()), statement_free_bases_);
        if (skipping_ && plan.planned && plan.statement_free) {
            dropped_ = true;
            continue;
        }
        push_children(node, plan);
        handed_out_ = node.get();
        return node;
    }
    skipping_ = false;  // the pause stays, for the caller to end once it has let the tree go
    return {};
}

// A breadth-first walk reads nodes in another order than the parse made them in, so each read of
// a node, its dict, the dict's entries and the children they hold would wait on memory: they are
// asked for some nodes ahead, each stage once the previous one has arrived. While skipping, a
// node may be dropped on its type alone, so only the node itself is asked for.
void SyntaxWalk::prefetch_ahead() const noexcept {
    constexpr std::size_t node_ahead = 40, dict_ahead = 28, entries_ahead = 16, children_ahead = 8;
    constexpr std::size_t children = 4;  // the first fields: few nodes have more
    const std::size_t size = pending_.size();
    if (size > node_ahead) host::prefetch(pending_.peek(node_ahead));
    if (skipping_) return;
    if (size > dict_ahead) host::prefetch_instance_dict(pending_.peek(dict_ahead));
    if (size > entries_ahead) host::prefetch_dict_entries(pending_.peek(entries_ahead));
    if (size > children_ahead) host::prefetch_dict_values(pending_.peek(children_ahead), children);
}

void SyntaxWalk::skip_statement_free(bool skip, rt::CollectorPause pause) noexcept {
    skipping_ = skip && !iterator_;
    pause_.end();
    if (skipping_) pause_ = std::move(pause);
}

rt::CollectorPause SyntaxWalk::hand_over_pause() noexcept {
    skipping_ = false;
    return std::move(pause_);
}

// The walk is made again from the root, reading every node, up to the node handed out last. Only
// a tree no code but ours has seen is skipped, so the second walk reads the same tree, runs no
// code, and meets that node again.
void SyntaxWalk::catch_up() {
    if (!std::exchange(dropped_, false)) return;
    const bool skipping = std::exchange(skipping_, false);
    NodeQueue walked;
    walked.swap(pending_);
    pending_.push(root_.copy());
    while (!pending_.empty()) {
        Ref node = pending_.pop();
        push_children(node, kept_plans->find(Py_TYPE(node.get()), statement_free_bases_));
        if (node.get() == handed_out_) break;
    }
    skipping_ = skipping;
}

void SyntaxWalk::stop_skipping() noexcept {
    skipping_ = false;
    pause_.end();
}

// Under a node class of `type` itself, isinstance answers for a subclass's instance without
// asking for its `__class__`.
bool SyntaxWalk::is_node(PyObject* value) const {
    if (plain_leaves_ && PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(ast_class_.get()))) return true;
    return rt::is_instance(value, ast_class_);
}

void SyntaxWalk::push_if_node(Ref value) {
    if (is_node(value)) pending_.push(std::move(value));
}

// The children of a list field, read one index at a time as a list iterator does.
void SyntaxWalk::push_list_items(PyObject* list) {
    if (!PyList_CheckExact(list)) {
        stop_skipping();
        Ref items = rt::iter(list);
        while (Ref child = rt::next(items)) push_if_node(std::move(child));
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) push_if_node(Ref::borrow(PyList_GET_ITEM(list, i)));
}

void SyntaxWalk::push_field(PyObject* node, PyObject* field) {
    stop_skipping();
    PyObject* value = PyObject_GetAttr(node, field);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::fail();
        PyErr_Clear();
        return;
    }
    push_value(Ref::steal(value));
}

// Most fields hold a name, a number or None, and many a list: while the node class takes no
// builtin value, their type alone answers both isinstance tests.
void SyntaxWalk::push_value(Ref held) {
    PyTypeObject* type = Py_TYPE(held.get());
    if (plain_leaves_ && rt::is_builtin_value_type(type)) {
        if (type == &PyList_Type) push_list_items(held);
        return;
    }
    if (is_node(held)) {
        pending_.push(std::move(held));
    } else if (rt::is_instance(held, reinterpret_cast<PyObject*>(&PyList_Type))) {
        push_list_items(held);
    }
}

namespace {

// The node's own value of field `i` (empty when its dict has none): by its slot where the slot
// is known to hold the field, else looked up.
Ref instance_value(PyObject* node, const FieldPlan& plan, Py_ssize_t i, PyObject* field) {
    PyObject* dict = host::dict_slot(node);
    if (dict == nullptr) return {};
    if (i < static_cast<Py_ssize_t>(FieldPlan::slotted_fields) && plan.slots[i] >= 0) {
        PyObject* value;
        if (host::read_slot(dict, plan.slots[i], field, value)) return Ref::borrow(value);
    }
    const Ref held = Ref::borrow(dict);  // a key's `__eq__` may replace it
    return rt::dict_item(held, field);
}

}  // namespace

// The planned fast path; false when the node needs the generic lookup. Reading one field may
// run Python code (an isinstance reaching a `__class__` property, a key's `__eq__`) that changes
// the node's dict or its type, so each field is read afresh: the dict as getattr would find it
// now, the plan only while the type is still the one it was made for.
bool SyntaxWalk::push_planned_children(const Ref& node, FieldPlan plan) {
    if (!plan.planned) return false;
    if (Ref dict = host::plain_dict(node)) {
        const void* layout = host::slot_layout(dict);
        if (layout != nullptr && layout != plan.slot_layout) plan = kept_plans->with_slots_of(plan, dict);
        if (rt::dict_item(dict, "_fields"_id)) return false;  // the instance's own _fields
    }
    if (!plan.reads(node)) return false;
    // The tuple `_fields` names, as the loop reads it from the type once, held for the loop.
    const Ref fields = Ref::borrow(plan.fields);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields.get(), i);
        if (!(plan.direct & (std::uint64_t{1} << i)) || !plan.reads(node)) {
            push_field(node, field);
            continue;
        }
        Ref value = instance_value(node, plan, i, field);
        if (!value) value = Ref::borrow(host::type_lookup(plan.type, field));
        if (value) push_value(std::move(value));
    }
    return true;
}

// iter_child_nodes: each field in `_fields` order that exists; a node, or the nodes of a list.
void SyntaxWalk::push_children(const Ref& node, const FieldPlan& plan) {
    if (push_planned_children(node, plan)) return;
    stop_skipping();
    Ref fields = rt::attr(node, "_fields"_id);
    if (PyTuple_CheckExact(fields.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) push_field(node, PyTuple_GET_ITEM(fields.get(), i));
        return;
    }
    Ref each = rt::iter(fields);
    while (Ref field = rt::next(each)) push_field(node, field);
}

}  // namespace velnor::corlap
