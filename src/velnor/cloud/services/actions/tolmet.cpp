// velnor.cloud.services.actions.tolmet: destroys the deployment with the given identifier.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::tolmet {

// Holds only static members, so no instance is needed: the struct itself is the template argument
// of `exec_action_module` below, which makes it the whole description of this action.
struct Tolmet {
    static constexpr const char* class_name = "TolmetAction";
    static constexpr rt::Param params[] = {
        {.name = "self"},
        {.name = "deployment_id", .annotation = "str", .exact = rt::Exact::str},
    };
    static constexpr const char* returns = "bool";
    // Spelled exactly as the parameter above; `self` is left out.
    static constexpr const char* keys[] = {"deployment_id"};
    static PyObject* request() noexcept { return rt::interned<"DestroyAppDeploy">(); }
    static constexpr actions::Result result = actions::Result::acknowledged;
    static constexpr bool imports_any = false;
    static constexpr const char* file = __builtin_FILE();
    static constexpr int line = __builtin_LINE();
};

}  // namespace velnor::tolmet

VELNOR_MODULE(tolmet, velnor::actions::exec_action_module<velnor::tolmet::Tolmet>)
