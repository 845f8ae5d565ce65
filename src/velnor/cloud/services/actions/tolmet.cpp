// velnor.cloud.services.actions.tolmet: destroys the deployment with the given identifier.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::tolmet {
namespace {

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "deployment_id", .annotation = "str", .exact = rt::Exact::str},
};
constexpr const char* payload_keys[] = {"deployment_id"};

constexpr actions::SingleRequest tolmet_action{
    .class_name = "TolmetAction",
    .params = action_params,
    .returns = "bool",
    .request = rt::interned<"DestroyAppDeploy">,
    .keys = payload_keys,
    .result = actions::Result::acknowledged,
};

}  // namespace
}  // namespace velnor::tolmet

VELNOR_MODULE(tolmet, velnor::actions::exec_action_module<velnor::tolmet::tolmet_action>)
