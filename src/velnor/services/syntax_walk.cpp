#include "velnor/services/syntax_walk.hpp"

#include <algorithm>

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

rt::ProcessWide<std::vector<FieldPlan>> kept_plans;

bool plan_is_current(const FieldPlan& plan, PyTypeObject* type) noexcept {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == plan.version;
}

// A plan for `type`, or nullptr when its nodes need the generic lookup.
const FieldPlan* make_plan(PyTypeObject* type, FieldPlan& plan) {
    if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    PyObject* fields = _PyType_Lookup(type, "_fields"_id);
    if (fields == nullptr || !PyTuple_CheckExact(fields) || !(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) {
        return nullptr;
    }
    plan.type = Ref::borrow(reinterpret_cast<PyObject*>(type));
    plan.version = type->tp_version_tag;
    plan.fields = Ref::borrow(fields);
    plan.direct.clear();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields, i);
        plan.direct.push_back(PyUnicode_CheckExact(field) && _PyType_Lookup(type, field) == nullptr);
    }
    return &plan;
}

const FieldPlan* plan_for(PyTypeObject* type) {
    auto& plans = *kept_plans;
    auto found = std::find_if(plans.begin(), plans.end(),
                              [&](const FieldPlan& plan) { return plan.type.get() == reinterpret_cast<PyObject*>(type); });
    if (found != plans.end()) {
        if (plan_is_current(*found, type)) return &*found;
        return make_plan(type, *found);
    }
    if (plans.size() >= 512) return nullptr;  // node types are few; anything beyond is not worth keeping
    FieldPlan& plan = plans.emplace_back();
    const FieldPlan* made = make_plan(type, plan);
    if (made == nullptr) plan.type = Ref::borrow(reinterpret_cast<PyObject*>(type));  // remembered as unplannable
    return made;
}

}  // namespace

// The planned fast path; false when the node needs the generic lookup.
bool SyntaxWalk::push_planned_children(PyObject* node) {
    const FieldPlan* plan = plan_for(Py_TYPE(node));
    if (plan == nullptr) return false;
    PyObject** slot = _PyObject_GetDictPtr(node);
    PyObject* dict = slot ? *slot : nullptr;
    if (dict != nullptr) {
        if (PyDict_GetItemWithError(dict, "_fields"_id) != nullptr) return false;  // the instance's own _fields
        if (PyErr_Occurred()) rt::fail();
    }
    PyObject* fields = plan->fields.get();
    Ref keep = plan->fields.copy();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) {
        PyObject* field = PyTuple_GET_ITEM(fields, i);
        if (!plan->direct[static_cast<std::size_t>(i)]) {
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
