// velnor.cloud.services.actions.pellum: exposes an application's database to an IP address and
// hands back the "details" of the cloud's answer.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::pellum {
namespace {

using rt::Default;

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "application_name", .annotation = "str | None", .fallback = Default::none},
    {.name = "application_uuid", .annotation = "str | None", .fallback = Default::none},
    {.name = "ip_address", .annotation = "str | None", .fallback = Default::none},
};
// The cloud expects the uuid before the name, whatever the order of the parameters.
constexpr const char* payload_keys[] = {"application_uuid", "application_name", "ip_address"};

constexpr actions::SingleRequest pellum_action{
    .class_name = "PellumAction",
    .params = action_params,
    .returns = "dict[str, Any]",
    .request = rt::interned<"ExposeApplicationDB">,
    .keys = payload_keys,
    .result = actions::Result::details,
    .imports_any = true,
};

}  // namespace
}  // namespace velnor::pellum

VELNOR_MODULE(pellum, velnor::actions::exec_action_module<velnor::pellum::pellum_action>)
