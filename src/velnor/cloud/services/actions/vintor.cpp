// velnor.cloud.services.actions.vintor: deletes a named secret of an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::vintor {

using rt::Default, rt::Exact;

// Describes the action through static members alone and is handed to `exec_action_module` as a
// type, never as an object.
struct Vintor {
    static constexpr const char* class_name = "VintorAction";
    // Only `secret_name` must be given, and as an exact str; the two application parameters fall
    // back to None.
    static constexpr rt::Param params[] = {
        {.name = "self"},
        {.name = "secret_name", .annotation = "str", .exact = Exact::str},
        {.name = "application_uuid", .annotation = "str | None", .default_value = Default::none},
        {.name = "application_name", .annotation = "str | None", .default_value = Default::none},
    };
    static constexpr const char* returns = "bool";
    // Same names and order as the parameters after `self`, so a renamed parameter has to be
    // renamed here too.
    static constexpr const char* keys[] = {"secret_name", "application_uuid", "application_name"};
    static PyObject* request() noexcept { return rt::interned<"Vintor">(); }
    static constexpr actions::Result result = actions::Result::acknowledged;
    static constexpr bool imports_any = false;
    static constexpr const char* file = __builtin_FILE();
    static constexpr int line = __builtin_LINE();
};

}  // namespace velnor::vintor

VELNOR_MODULE(vintor, velnor::actions::exec_action_module<velnor::vintor::Vintor>)
