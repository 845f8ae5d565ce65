// Generators whose bodies are C++20 coroutines.
//
// A body is a function returning `Generator`; it yields with `co_yield value` and delegates with
// `co_yield yield_from(iterable)`, which behaves like Python's `yield from`: sent values, thrown
// exceptions and close() pass to the delegate while it runs. The Python object made by
// `generator(args, body)` is lazy until its first advance and offers `send`, `throw` and
// `close`, so it is a `collections.abc.Generator`, and the attributes `inspect` reads.
//
// A body does not catch `Error`: an exception thrown into the generator unwinds the body, whose
// references are released by their destructors. A body takes the call's arguments as borrowed
// PyObject*: the generator object owns them. Everything else a suspended body keeps must be
// reported to the cycle collector: a local that lives across a `co_yield` is registered with
// `auto held = frame.hold(local, ...)` (`rt::HeldLocals& locals = co_await rt::held_locals;`), and no
// temporary lives across one (compute the value or delegate in a statement of its own).
#pragma once

#include <array>
#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "runtime/params.hpp"

namespace velnor::rt {

struct Delegate {
    Ref iterator;
};

// What a module's own consumer of its generators is; the module derives what it tells them.
struct Consumer {};

// `yield from iterable`: iter() runs now, so its failure raises in the body. The iterable's
// reference is taken over, so that nothing but the delegate outlives the statement.
Delegate yield_from(Ref&& iterable);

// What a suspended body keeps, as the collector must see it.
class HeldLocals {
public:
    class Holding {
    public:
        Holding(HeldLocals& locals, std::size_t restore) noexcept : locals_(locals), restore_(restore) {}
        ~Holding() { locals_.count_ = restore_; }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        HeldLocals& locals_;
        std::size_t restore_;
    };

    // Registers locals (Refs, or objects with `int traverse(visitproc, void*) const`) until the
    // returned guard goes; guards nest like the scopes that hold them.
    template <class... Locals>
    [[nodiscard]] Holding hold(const Locals&... locals) {
        const std::size_t restore = count_;
        if (count_ + sizeof...(Locals) > held_.size()) too_many();
        ((held_[count_++] = {&locals, &traverse_local<Locals>}), ...);
        return Holding(*this, restore);
    }

    int traverse(visitproc visit, void* arg) const;

    // The consumer that the advance now running the body was made for (`next_for`), or nullptr:
    // a consumer of ours may tell the bodies it drives what it does with their values. The mark
    // passes down only to delegates that are generators of ours, so a body sees it only while
    // nothing but our own generators stand between it and that consumer.
    Consumer* consumer() const noexcept { return consumer_; }
    Consumer* mark_consumer(Consumer* consumer) noexcept { return std::exchange(consumer_, consumer); }

private:
    struct Held {
        const void* local;
        int (*traverse)(const void*, visitproc, void*);
    };

    template <class T>
    static int traverse_local(const void* local, visitproc visit, void* arg) {
        if constexpr (std::is_same_v<T, Ref>) {
            PyObject* object = static_cast<const Ref*>(local)->get();
            Py_VISIT(object);
            return 0;
        } else {
            return static_cast<const T*>(local)->traverse(visit, arg);
        }
    }

    [[noreturn]] static void too_many();

    std::array<Held, 8> held_{};
    std::size_t count_ = 0;
    Consumer* consumer_ = nullptr;
};

struct HeldLocalsOfBody {};
inline constexpr HeldLocalsOfBody held_locals{};

class Generator {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct Resumed {
        promise_type* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle) const noexcept {}
        void await_resume() const {
            if (promise->throwing) fail();
        }
    };

    struct LocalsAccess {
        HeldLocals* locals;
        bool await_ready() const noexcept { return true; }
        void await_suspend(Handle) const noexcept {}
        HeldLocals& await_resume() const noexcept { return *locals; }
    };

    struct promise_type {
        Ref value;
        Ref delegate;
        HeldLocals locals;
        bool throwing = false;  // resume with the pending Python exception
        bool failed = false;    // the body ended with the pending Python exception

        Generator get_return_object() noexcept { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception();
        Resumed yield_value(Ref yielded) {
            value = std::move(yielded);
            return {this};
        }
        Resumed yield_value(Delegate to) {
            delegate = std::move(to.iterator);
            return {this};
        }
        LocalsAccess await_transform(HeldLocalsOfBody) noexcept { return {&locals}; }
        // A body's coroutine state lives on the interpreter's allocator, where its leak checks
        // see it.
        static void* operator new(std::size_t size);
        static void operator delete(void* state, std::size_t) noexcept;
    };

    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    // Not yet resumed, a body holds only its parameters, borrowed pointers: destroying it runs no
    // Python code.
    ~Generator() {
        if (handle_) handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

private:
    explicit Generator(Handle handle) noexcept : handle_(handle) {}
    Handle handle_;
};

// `next(iterator)` (empty at the end) made for `consumer`: a generator of ours, and each of ours
// it delegates to, runs the advance with `consumer` as its frame's mark.
Ref next_for(Borrowed iterator, Consumer* consumer);

// The Python generator object running `body`, named after the called operation; it keeps the
// call's function and arguments for the body.
Ref generator(const Args& args, Generator body);

PyType_Spec& generator_spec() noexcept;

}  // namespace velnor::rt
