// A module for the tests alone: synthetic operations that pin the runtime's contracts apart from
// the service modules (a table of eight parameters, keyword-only parameters, a body's held
// locals at their capacity, `yield from` over any iterator, C++ failures inside `try` and
// `with`, code on a stack of its own, dicts of one shape, dicts read by slot). Built with VELNOR_RUNTIME_PROBE, never installed.
#include <ucontext.h>

#include <memory>
#include <new>
#include <stdexcept>

#include "runtime/host.hpp"
#include "runtime/runtime.hpp"

namespace velnor::probe {
namespace {

using namespace rt::literals;
using rt::Args, rt::Default, rt::Exact, rt::ExceptClause, rt::Generator, rt::Kind, rt::Ref;

// def eight(a: str, b, c, d, e=None, f=True, *, g=False, h=None)
constexpr rt::Param eight_params[] = {
    {.name = "a", .annotation = "str", .exact = Exact::str},
    {.name = "b"},
    {.name = "c"},
    {.name = "d", .exact = Exact::dict},
    {.name = "e", .default_value = Default::none},
    {.name = "f", .default_value = Default::true_},
    {.name = "g", .default_value = Default::false_, .kind = Kind::keyword_only},
    {.name = "h", .default_value = Default::none, .kind = Kind::keyword_only},
};

// The bound arguments, in table order.
Ref bound(const Args& a) {
    Ref values = rt::own(PyTuple_New(static_cast<Py_ssize_t>(a.size())));
    for (std::size_t i = 0; i < a.size(); ++i) PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), Py_NewRef(a[i]));
    return values;
}

// def keywords(*, x=None, y=True)
constexpr rt::Param keywords_params[] = {
    {.name = "x", .default_value = Default::none, .kind = Kind::keyword_only},
    {.name = "y", .default_value = Default::true_, .kind = Kind::keyword_only},
};

// A body that holds `count` fresh lists across its suspension (8 fit in one hold; a ninth goes
// past the capacity) and yields their ids.
Generator holding(bool beyond) {
    rt::HeldLocals& locals = co_await rt::held_locals;
    Ref l0 = rt::own(PyList_New(0)), l1 = rt::own(PyList_New(0)), l2 = rt::own(PyList_New(0)),
        l3 = rt::own(PyList_New(0)), l4 = rt::own(PyList_New(0)), l5 = rt::own(PyList_New(0)),
        l6 = rt::own(PyList_New(0)), l7 = rt::own(PyList_New(0));
    auto held = locals.hold(l0, l1, l2, l3, l4, l5, l6, l7);
    Ref ids = rt::own(PyTuple_New(8));
    const Ref* lists[] = {&l0, &l1, &l2, &l3, &l4, &l5, &l6, &l7};
    for (Py_ssize_t i = 0; i < 8; ++i) PyTuple_SET_ITEM(ids.get(), i, rt::own(PyLong_FromVoidPtr(lists[i]->get())).release());
    if (beyond) {
        Ref ninth = rt::own(PyList_New(0));
        auto more = locals.hold(ninth);
        co_yield std::move(ids);
    } else {
        co_yield std::move(ids);
    }
}

constexpr rt::Param holding_params[] = {{.name = "beyond", .default_value = Default::false_}};

Ref holding_impl(const Args& a) {
    return rt::generator(a, holding(rt::truthy(a[param(holding_params, "beyond")])));
}

// def delegating(iterable): yield from iterable; yield "after"
Generator delegating(PyObject* iterable) {
    rt::Delegate inner = rt::yield_from(Ref::borrow(iterable));
    co_yield std::move(inner);
    co_yield rt::text("after");
}

constexpr rt::Param delegating_params[] = {{.name = "iterable"}};

Ref delegating_impl(const Args& a) { return rt::generator(a, delegating(a[param(delegating_params, "iterable")])); }

// A C++ failure of the kind named: "memory" (an allocation's), "other" (any other exception).
[[noreturn]] void fail_in_cpp(PyObject* kind) {
    if (rt::equal(kind, "memory"_id)) throw std::bad_alloc();
    throw std::runtime_error("a C++ failure");
}

constexpr rt::Param failing_params[] = {{.name = "kind"}, {.name = "caught"}};

// try: <C++ failure of kind> except caught as error: return error
Ref try_failing(const Args& a) {
    PyObject* kind = a[param(failing_params, "kind")];
    PyObject* caught = a[param(failing_params, "caught")];
    return rt::try_except([&]() -> Ref { fail_in_cpp(kind); }, [&] { return Ref::borrow(caught); },
                          [&](ExceptClause& clause) { return Ref::borrow(clause.value()); });
}

constexpr rt::Param with_failing_params[] = {{.name = "kind"}, {.name = "manager"}};

// with manager: <C++ failure of kind>; returns whether the block ran to its end
Ref with_failing(const Args& a) {
    PyObject* kind = a[param(with_failing_params, "kind")];
    const bool ended = rt::with_statement(a[param(with_failing_params, "manager")], [&](PyObject*) { fail_in_cpp(kind); });
    return Ref::borrow(rt::boolean(ended));
}

// on_own_stack(function): function() run on a stack of its own, as a coroutine library runs code.
struct OwnStackCall {
    PyObject* function;
    PyObject* result = nullptr;
    ucontext_t caller{}, callee{};
};
thread_local OwnStackCall* own_stack_call = nullptr;

void run_own_stack_call() {
    own_stack_call->result = PyObject_CallNoArgs(own_stack_call->function);
}

constexpr rt::Param own_stack_params[] = {{.name = "function"}};

Ref on_own_stack(const Args& a) {
    constexpr std::size_t size = 4 << 20;
    auto stack = std::make_unique<char[]>(size);  // a mapping of its own, away from the thread's
    OwnStackCall call{a[param(own_stack_params, "function")]};
    if (getcontext(&call.callee) != 0) throw std::runtime_error("no context");
    call.callee.uc_stack.ss_sp = stack.get();
    call.callee.uc_stack.ss_size = size;
    call.callee.uc_link = &call.caller;
    makecontext(&call.callee, run_own_stack_call, 0);
    own_stack_call = &call;
    if (swapcontext(&call.caller, &call.callee) != 0) throw std::runtime_error("no switch");
    if (call.result == nullptr) rt::fail();
    return Ref::steal(call.result);
}

// shaped(keys, values): the dict a DictShape of `keys` makes of `values`, and whether it wrote
// them into a copy.
constexpr rt::Param shaped_params[] = {{.name = "keys"}, {.name = "values"}};

Ref shaped(const Args& a) {
    PyObject* keys = a[param(shaped_params, "keys")];
    PyObject* values = a[param(shaped_params, "values")];
    if (!PyTuple_CheckExact(keys) || !PyTuple_CheckExact(values) || PyTuple_GET_SIZE(keys) != PyTuple_GET_SIZE(values)) {
        rt::raise(PyExc_TypeError, "keys and values: tuples of one length");
    }
    rt::DictShape shape;
    shape.prepare(Ref::borrow(keys));
    Ref made = shape.make(&PyTuple_GET_ITEM(values, 0));
    return rt::tuple_of({made, rt::boolean(shape.fills_in_place())});
}

// by_slots(learnt, read, names): each name's value in `read` as read by the slot the name has in
// `learnt`, as the syntax walk reads a node's fields; None where no slot was learnt or the read
// by it was refused (then the walk looks the name up).
constexpr rt::Param by_slots_params[] = {{.name = "learnt"}, {.name = "read"}, {.name = "names"}};

Ref by_slots(const Args& a) {
    PyObject* learnt = a[param(by_slots_params, "learnt")];
    PyObject* read = a[param(by_slots_params, "read")];
    PyObject* names = a[param(by_slots_params, "names")];
    if (!PyDict_Check(learnt) || !PyDict_Check(read) || !PyTuple_CheckExact(names)) {
        rt::raise(PyExc_TypeError, "learnt and read: dicts; names: a tuple");
    }
    const bool readable = rt::host::slots_readable(learnt);
    Ref values = rt::own(PyTuple_New(PyTuple_GET_SIZE(names)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        const Py_ssize_t slot = readable ? rt::host::slot_of(learnt, name) : -1;
        PyObject* value = nullptr;
        if (slot < 0 || !rt::host::read_slot(read, slot, name, value) || value == nullptr) value = Py_None;
        PyTuple_SET_ITEM(values.get(), i, Py_NewRef(value));
    }
    return values;
}

const rt::Operation eight_op{"eight", eight_params, "tuple", bound};
const rt::Operation keywords_op{"keywords", keywords_params, "tuple", bound};
const rt::Operation holding_op{"holding", holding_params, nullptr, holding_impl};
const rt::Operation delegating_op{"delegating", delegating_params, nullptr, delegating_impl};
const rt::Operation try_failing_op{"try_failing", failing_params, nullptr, try_failing};
const rt::Operation with_failing_op{"with_failing", with_failing_params, "bool", with_failing};
const rt::Operation on_own_stack_op{"on_own_stack", own_stack_params, nullptr, on_own_stack};
const rt::Operation shaped_op{"shaped", shaped_params, "tuple", shaped};
const rt::Operation by_slots_op{"by_slots", by_slots_params, "tuple", by_slots};

void exec_probe(rt::Module& m) {
    m.bind("eight", rt::function(eight_op));
    m.bind("keywords", rt::function(keywords_op));
    m.bind("holding", rt::function(holding_op));
    m.bind("delegating", rt::function(delegating_op));
    m.bind("try_failing", rt::function(try_failing_op));
    m.bind("with_failing", rt::function(with_failing_op));
    m.bind("on_own_stack", rt::function(on_own_stack_op));
    m.bind("shaped", rt::function(shaped_op));
    m.bind("by_slots", rt::function(by_slots_op));
}

}  // namespace
}  // namespace velnor::probe

VELNOR_MODULE(_runtime_probe, velnor::probe::exec_probe)
