// velnor.cloud.services.actions.vintor: deletes a named secret of an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::vintor {
namespace {

using rt::Default, rt::Exact;

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "secret_name", .annotation = "str", .exact = Exact::str},
    {.name = "application_uuid", .annotation = "str | None", .fallback = Default::none},
    {.name = "application_name", .annotation = "str | None", .fallback = Default::none},
};
constexpr const char* payload_keys[] = {"secret_name", "application_uuid", "application_name"};

constexpr actions::SingleRequest vintor_action{
    .class_name = "VintorAction",
    .params = action_params,
    .returns = "bool",
    .request = rt::interned<"Vintor">,
    .keys = payload_keys,
    .result = actions::Result::acknowledged,
};

}  // namespace
}  // namespace velnor::vintor

VELNOR_MODULE(vintor, velnor::actions::exec_action_module<velnor::vintor::vintor_action>)
