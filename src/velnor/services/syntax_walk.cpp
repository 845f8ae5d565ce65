#include "velnor/services/syntax_walk.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace velnor::corlap {

using namespace rt::literals;
using rt::Ref;

namespace {

// Node classes whose subtrees hold no statement, so no definition: expressions and what only
// expressions and names are made of.
constexpr const char* statement_free_names[] = {
    "expr",  "expr_context", "boolop",  "operator",      "unaryop", "cmpop",      "arguments",
    "arg",   "keyword",      "alias",   "withitem",      "comprehension", "pattern", "type_ignore",
    "type_param",
};

rt::ProcessWide<std::vector<Ref>> statement_free_bases;

PyObject* builtins_of(PyObject* function) {
    PyObject* builtins = PyDict_GetItemWithError(PyFunction_GetGlobals(function), "__builtins__"_id);
    if (builtins != nullptr && PyModule_Check(builtins)) return PyModule_GetDict(builtins);
    return builtins != nullptr && PyDict_Check(builtins) ? builtins : nullptr;
}

}  // namespace

void StandardWalk::capture(rt::Obj ast_module) {
    walk = rt::attr(ast_module, "walk"_id);
    iter_child_nodes = rt::attr(ast_module, "iter_child_nodes"_id);
    iter_fields = rt::attr(ast_module, "iter_fields"_id);
    ast_class = rt::attr(ast_module, "AST"_id);
    parse = rt::attr(ast_module, "parse"_id);
    Ref builtins = rt::own(PyImport_ImportModule("builtins"));
    compile = rt::attr(builtins, "compile"_id);
    statement_free_bases->clear();
    for (const char* name : statement_free_names) {
        PyObject* base = PyDict_GetItemString(PyModule_GetDict(ast_module), name);
        if (base != nullptr && PyType_Check(base)) statement_free_bases->push_back(Ref::borrow(base));
    }
    node_classes.clear();
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(PyModule_GetDict(ast_module), &position, &key, &value)) {
        if (!PyType_Check(value) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(value),
                                                      reinterpret_cast<PyTypeObject*>(ast_class.get()))) {
            continue;
        }
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(value);
        _PyType_Lookup(type, "_fields"_id);  // gives the type its version tag
        if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) continue;
        node_classes.emplace_back(Ref::borrow(value), type->tp_version_tag);
    }
}

bool StandardWalk::parses(PyObject* parse_function) const {
    if (parse_function != parse.get() || !PyFunction_Check(parse_function)) return false;
    const bool shadowed = PyDict_GetItemWithError(PyFunction_GetGlobals(parse_function), "compile"_id) != nullptr;
    if (PyErr_Occurred()) rt::fail();
    PyObject* builtins = shadowed ? nullptr : builtins_of(parse_function);
    if (PyErr_Occurred()) rt::fail();
    const bool standard = builtins != nullptr && PyDict_GetItemWithError(builtins, "compile"_id) == compile.get();
    if (PyErr_Occurred()) rt::fail();
    return standard;
}

bool StandardWalk::node_classes_unchanged() const noexcept {
    if (node_classes.empty()) return false;
    for (const auto& [cls, version] : node_classes) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.get());
        if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag != version) return false;
    }
    return true;
}

// `walk` reads its helpers from the `ast` module's namespace at each call, so those are checked
// too.
bool StandardWalk::is(PyObject* walk_function) const {
    if (walk_function != walk.get() || !PyFunction_Check(walk_function)) return false;
    PyObject* namespace_ = PyFunction_GetGlobals(walk_function);
    return PyDict_GetItemWithError(namespace_, "iter_child_nodes"_id) == iter_child_nodes.get() &&
           PyDict_GetItemWithError(namespace_, "iter_fields"_id) == iter_fields.get() &&
           PyDict_GetItemWithError(namespace_, "AST"_id) == ast_class.get();
}

SyntaxWalk::SyntaxWalk(const StandardWalk& standard, rt::Obj walk_function, rt::Obj tree) {
    if (standard.is(walk_function)) {
        ast_class_ = standard.ast_class.get();
        pending_.push_back(Ref::borrow(tree));
    } else {
        if (PyErr_Occurred()) rt::fail();
        iterator_ = rt::iter(rt::call(walk_function, tree));
    }
}

Ref SyntaxWalk::next() {
    if (iterator_) return rt::next(iterator_);
    while (!pending_.empty()) {
        Ref node = std::move(pending_.front());
        pending_.pop_front();
        const FieldPlan* plan = plan_of(node);
        if (skipping_ && plan != nullptr && plan->statement_free) continue;
        push_children(node, plan);
        return node;
    }
    return {};
}

bool SyntaxWalk::is_node(PyObject* value) const { return rt::is_instance(value, ast_class_); }

void SyntaxWalk::push_if_node(PyObject* value) {
    if (is_node(value)) pending_.push_back(Ref::borrow(value));
}

// The children of a list field, read one index at a time as a list iterator does.
void SyntaxWalk::push_list_items(PyObject* list) {
    if (!PyList_CheckExact(list)) {
        skipping_ = false;
        Ref items = rt::iter(list);
        while (Ref child = rt::next(items)) push_if_node(child);
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref child = Ref::borrow(PyList_GET_ITEM(list, i));
        push_if_node(child);
    }
}

void SyntaxWalk::push_field(PyObject* node, PyObject* field) {
    skipping_ = false;
    PyObject* value = PyObject_GetAttr(node, field);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rt::fail();
        PyErr_Clear();
        return;
    }
    push_value(Ref::steal(value));
}

void SyntaxWalk::push_value(Ref held) {
    if (is_node(held)) {
        pending_.push_back(std::move(held));
    } else if (rt::is_instance(held, reinterpret_cast<PyObject*>(&PyList_Type))) {
        push_list_items(held);
    }
}

namespace {

// The plans by node type: a direct-mapped table of recent types in front of a map of all.
class FieldPlans {
public:
    const FieldPlan* find(PyTypeObject* type) {
        Known& recent = recent_[(reinterpret_cast<std::uintptr_t>(type) >> 4) % recent_.size()];
        if (recent.type == type && is_current(recent, type)) return recent.plan;
        Known& known = known_[type];
        if (known.type != type || !is_current(known, type)) known = {type, type->tp_version_tag, make(type)};
        recent = known;
        return known.plan;
    }

private:
    struct Known {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        const FieldPlan* plan = nullptr;  // nullptr: the type needs the generic lookup
    };

    static bool is_current(const Known& known, PyTypeObject* type) noexcept {
        return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && known.version == type->tp_version_tag;
    }

    // A plan for `type`, or nullptr when its nodes need the generic lookup.
    const FieldPlan* make(PyTypeObject* type) {
        if (type->tp_getattro != PyObject_GenericGetAttr || plans_.size() >= max_plans) return nullptr;
        PyObject* fields = _PyType_Lookup(type, "_fields"_id);
        if (fields == nullptr || !PyTuple_CheckExact(fields) || PyTuple_GET_SIZE(fields) > 64 ||
            !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
            return nullptr;
        }
        FieldPlan& plan = plans_.emplace_back();
        plan.type = Ref::borrow(reinterpret_cast<PyObject*>(type));
        plan.version = type->tp_version_tag;
        plan.fields = Ref::borrow(fields);
        for (const Ref& base : *statement_free_bases) {
            if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(base.get()))) plan.statement_free = true;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            PyObject* field = PyTuple_GET_ITEM(fields, i);
            PyObject* attribute = PyUnicode_CheckExact(field) ? _PyType_Lookup(type, field) : nullptr;
            const bool plain = attribute == nullptr || Py_TYPE(attribute)->tp_descr_get == nullptr;
            plan.defaults.push_back(Ref::borrow(attribute));
            if (PyUnicode_CheckExact(field) && plain) plan.direct |= std::uint64_t{1} << i;
        }
        return &plan;
    }

    static constexpr std::size_t max_plans = 4096;  // node types are few; each change of one makes another
    std::deque<FieldPlan> plans_;                    // stable addresses: plans in use stay valid
    std::unordered_map<PyTypeObject*, Known> known_;
    std::array<Known, 64> recent_{};
};

rt::ProcessWide<FieldPlans> kept_plans;

}  // namespace

const FieldPlan* SyntaxWalk::plan_of(PyObject* node) { return kept_plans->find(Py_TYPE(node)); }

// The planned fast path; false when the node needs the generic lookup.
bool SyntaxWalk::push_planned_children(PyObject* node, const FieldPlan* plan) {
    if (plan == nullptr) return false;
    PyObject** slot = _PyObject_GetDictPtr(node);
    PyObject* dict = slot ? *slot : nullptr;
    if (dict != nullptr) {
        if (PyDict_GetItemWithError(dict, "_fields"_id) != nullptr) return false;  // the instance's own _fields
        if (PyErr_Occurred()) rt::fail();
    }
    PyObject* fields = plan->fields.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields, i);
        if (!(plan->direct & (std::uint64_t{1} << i))) {
            push_field(node, field);
            continue;
        }
        PyObject* value = dict ? PyDict_GetItemWithError(dict, field) : nullptr;
        if (value == nullptr && PyErr_Occurred()) rt::fail();
        if (value == nullptr) value = plan->defaults[static_cast<std::size_t>(i)].get();
        if (value != nullptr) push_value(Ref::borrow(value));
    }
    return true;
}

// iter_child_nodes: each field in `_fields` order that exists; a node, or the nodes of a list.
void SyntaxWalk::push_children(PyObject* node, const FieldPlan* plan) {
    if (push_planned_children(node, plan)) return;
    skipping_ = false;
    Ref fields = rt::attr(node, "_fields"_id);
    if (PyTuple_CheckExact(fields.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) push_field(node, PyTuple_GET_ITEM(fields.get(), i));
        return;
    }
    Ref each = rt::iter(fields);
    while (Ref field = rt::next(each)) push_field(node, field);
}

}  // namespace velnor::corlap
