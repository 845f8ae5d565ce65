// Generators whose bodies are C++20 coroutines.
//
// A body is a function returning `Generator`; it yields with `co_yield value` and delegates with
// `co_yield yield_from(iterable)`, which behaves like Python's `yield from`: sent values, thrown
// exceptions and close() pass to the delegate while it runs. The Python object made by
// `generator(args, body)` is lazy until its first advance and offers `send`, `throw` and
// `close`, so it is a `collections.abc.Generator`.
//
// A body does not catch `Error`: an exception thrown into the generator unwinds the body, whose
// references are released by their destructors. A body takes the call's arguments as borrowed
// PyObject*: the generator object owns them, so the cycle collector can see them.
#pragma once

#include <coroutine>
#include <cstddef>

#include "runtime/params.hpp"

namespace velnor::rt {

struct Delegate {
    Ref iterator;
};

// `yield from iterable`: iter() runs now, so its failure raises in the body. The iterable's
// reference is taken over: a temporary of the co_yield expression would otherwise outlive the
// suspension, holding a reference the cycle collector cannot see.
Delegate yield_from(Ref&& iterable);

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

    struct promise_type {
        Ref value;
        Ref delegate;
        bool throwing = false;  // resume with the pending Python exception
        bool failed = false;    // the body ended with the pending Python exception

        Generator get_return_object() noexcept { return Generator(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() noexcept;
        Resumed yield_value(Ref yielded) noexcept {
            value = std::move(yielded);
            return {this};
        }
        Resumed yield_value(Delegate to) noexcept {
            delegate = std::move(to.iterator);
            return {this};
        }
        // Frames live on the interpreter's allocator, where its leak checks see them.
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t) noexcept;
    };

    Generator(Generator&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    ~Generator() {
        if (handle_) handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, nullptr); }

private:
    explicit Generator(Handle handle) noexcept : handle_(handle) {}
    Handle handle_;
};

// The Python generator object running `body`, named after the called operation; it keeps the
// call's arguments for the body.
Ref generator(const Args& args, Generator body);

void init_generator_type();  // once per process, from the module frame

}  // namespace velnor::rt
