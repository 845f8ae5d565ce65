// velnor.cloud.services.actions.quorra: adds a named secret with its value to an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::quorra {
namespace {

using rt::Default, rt::Exact;

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "secret_name", .annotation = "str", .exact = Exact::str},
    {.name = "secret_value", .annotation = "str", .exact = Exact::str},
    {.name = "application_uuid", .annotation = "str | None", .fallback = Default::none},
    {.name = "application_name", .annotation = "str | None", .fallback = Default::none},
};
constexpr const char* payload_keys[] = {"secret_name", "secret_value", "application_uuid", "application_name"};

constexpr actions::SingleRequest quorra_action{
    .class_name = "QuorraAction",
    .params = action_params,
    .returns = "bool",
    .request = rt::interned<"CreateSecret">,
    .keys = payload_keys,
    .result = actions::Result::acknowledged,
};

}  // namespace
}  // namespace velnor::quorra

VELNOR_MODULE(quorra, velnor::actions::exec_action_module<velnor::quorra::quorra_action>)
