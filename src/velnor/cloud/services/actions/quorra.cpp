// velnor.cloud.services.actions.quorra: adds a named secret with its value to an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::quorra {

using rt::Default, rt::Exact;

// Data for the shared single-request template, which turns it into a Python class with one
// `action` method.
struct Quorra {
    static constexpr const char* class_name = "QuorraAction";
    static constexpr rt::Param params[] = {
        {.name = "self"},
        {.name = "secret_name", .annotation = "str", .exact = Exact::str},
        {.name = "secret_value", .annotation = "str", .exact = Exact::str},
        {.name = "application_uuid", .annotation = "str | None", .default_value = Default::none},
        {.name = "application_name", .annotation = "str | None", .default_value = Default::none},
    };
    static constexpr const char* returns = "bool";
    // Sets the order of the payload after "data". The keys resolve to argument positions 1 to 4,
    // as `self` is 0. Each key is sent even when its argument was omitted, then with the default
    // None.
    static constexpr const char* keys[] = {"secret_name", "secret_value", "application_uuid", "application_name"};
    static PyObject* request() noexcept { return rt::interned<"CreateSecret">(); }
    // The call returns True whatever the answer contains; only an exception reports failure.
    static constexpr actions::Result result = actions::Result::acknowledged;
    static constexpr bool imports_any = false;
    static constexpr const char* file = __builtin_FILE();
    static constexpr int line = __builtin_LINE();
};

}  // namespace velnor::quorra

VELNOR_MODULE(quorra, velnor::actions::exec_action_module<velnor::quorra::Quorra>)
