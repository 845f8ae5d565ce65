// velnor.cloud.services.actions.pellum: exposes an application's database to an IP address and
// hands back the "details" of the cloud's answer.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::pellum {

using rt::Default;

struct Pellum {
    static constexpr const char* class_name = "PellumAction";
    static constexpr rt::Param params[] = {
        {.name = "self"},
        {.name = "application_name", .annotation = "str | None", .default_value = Default::none},
        {.name = "application_uuid", .annotation = "str | None", .default_value = Default::none},
        {.name = "ip_address", .annotation = "str | None", .default_value = Default::none},
    };
    static constexpr const char* returns = "dict[str, Any]";
    // The cloud expects the uuid before the name, whatever the order of the parameters.
    static constexpr const char* keys[] = {"application_uuid", "application_name", "ip_address"};
    static PyObject* request() noexcept { return rt::interned<"ExposeApplicationDB">(); }
    static constexpr actions::Result result = actions::Result::details;
    static constexpr bool imports_any = true;
    static constexpr const char* file = __builtin_FILE();
    static constexpr int line = __builtin_LINE();
};

}  // namespace velnor::pellum

VELNOR_MODULE(pellum, velnor::actions::exec_action_module<velnor::pellum::Pellum>)
