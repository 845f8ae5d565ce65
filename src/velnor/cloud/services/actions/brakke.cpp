// velnor.cloud.services.actions.brakke: removes a named dependency from an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::brakke {
namespace {

using rt::Default, rt::Exact;

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "dependency_name", .annotation = "str", .exact = Exact::str},
    {.name = "application_name", .annotation = "str | None", .fallback = Default::none},
    {.name = "application_uuid", .annotation = "str | None", .fallback = Default::none},
};
// The cloud expects the uuid before the name, whatever the order of the parameters.
constexpr const char* payload_keys[] = {"dependency_name", "application_uuid", "application_name"};

constexpr actions::SingleRequest brakke_action{
    .class_name = "DeleteDepenencyAction",
    .params = action_params,
    .returns = "bool",
    .request = rt::interned<"RemoveApplicationDependency">,
    .keys = payload_keys,
    .result = actions::Result::acknowledged,
};

}  // namespace
}  // namespace velnor::brakke

VELNOR_MODULE(brakke, velnor::actions::exec_action_module<velnor::brakke::brakke_action>)
