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
};

void exec_pellum(rt::Module& m) {
    m.import("base64");
    m.import_from("typing", {"Any"});
    m.import_from("velnor.cloud.services.actions.base", {"CloudActionBase"});
    m.bind("PellumAction", actions::action_class<pellum_action>());
}

}  // namespace
}  // namespace velnor::pellum

VELNOR_MODULE(pellum, velnor::pellum::exec_pellum)
