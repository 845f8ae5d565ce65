#include "velnor/services/syntax_walk.hpp"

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
    Ref held = Ref::steal(value);
    if (is_node(held)) {
        pending_.push_back(std::move(held));
    } else if (rt::is_instance(held, reinterpret_cast<PyObject*>(&PyList_Type))) {
        push_list_items(held);
    }
}

// iter_child_nodes: each field in `_fields` order that exists; a node, or the nodes of a list.
void SyntaxWalk::push_children(PyObject* node) {
    Ref fields = rt::attr(node, "_fields"_id);
    if (PyTuple_CheckExact(fields.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) push_field(node, PyTuple_GET_ITEM(fields.get(), i));
        return;
    }
    Ref each = rt::iter(fields);
    while (Ref field = rt::next(each)) push_field(node, field);
}

}  // namespace velnor::corlap
