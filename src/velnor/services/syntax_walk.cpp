#include "velnor/services/syntax_walk.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace velnor::corlap {

using namespace rt::literals;
using rt::Ref;

void StandardWalk::capture(rt::Obj ast_module) {
    walk = rt::attr(ast_module, "walk"_id);
    iter_child_nodes = rt::attr(ast_module, "iter_child_nodes"_id);
    iter_fields = rt::attr(ast_module, "iter_fields"_id);
    ast_class = rt::attr(ast_module, "AST"_id);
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
    if (pending_.empty()) return {};
    Ref node = std::move(pending_.front());
    pending_.pop_front();
    push_children(node);
    return node;
}

bool SyntaxWalk::is_node(PyObject* value) const { return rt::is_instance(value, ast_class_); }

void SyntaxWalk::push_if_node(PyObject* value) {
    if (is_node(value)) pending_.push_back(Ref::borrow(value));
}

// The children of a list field, read one index at a time as a list iterator does.
void SyntaxWalk::push_list_items(PyObject* list) {
    if (!PyList_CheckExact(list)) {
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
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
            PyObject* field = PyTuple_GET_ITEM(fields, i);
            if (PyUnicode_CheckExact(field) && _PyType_Lookup(type, field) == nullptr) plan.direct |= std::uint64_t{1} << i;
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

// The planned fast path; false when the node needs the generic lookup.
bool SyntaxWalk::push_planned_children(PyObject* node) {
    const FieldPlan* plan = kept_plans->find(Py_TYPE(node));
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
        if (value != nullptr) {
            push_value(Ref::borrow(value));
        } else if (PyErr_Occurred()) {
            rt::fail();
        }
    }
    return true;
}

// iter_child_nodes: each field in `_fields` order that exists; a node, or the nodes of a list.
void SyntaxWalk::push_children(PyObject* node) {
    if (push_planned_children(node)) return;
    Ref fields = rt::attr(node, "_fields"_id);
    if (PyTuple_CheckExact(fields.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) push_field(node, PyTuple_GET_ITEM(fields.get(), i));
        return;
    }
    Ref each = rt::iter(fields);
    while (Ref field = rt::next(each)) push_field(node, field);
}

}  // namespace velnor::corlap
