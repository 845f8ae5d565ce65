// velnor.cloud.services.actions.brakke: removes a named dependency from an application.
#include "velnor/cloud/services/actions/single_request.hpp"

namespace velnor::brakke {

using rt::Default, rt::Exact;

struct Brakke {
    static constexpr const char* class_name = "DeleteDepenencyAction";
    static constexpr rt::Param params[] = {
        {.name = "self"},
        {.name = "dependency_name", .annotation = "str", .exact = Exact::str},
        {.name = "application_name", .annotation = "str | None", .default_value = Default::none},
        {.name = "application_uuid", .annotation = "str | None", .default_value = Default::none},
    };
    static constexpr const char* returns = "bool";
    // The cloud expects the uuid before the name, whatever the order of the parameters.
    static constexpr const char* keys[] = {"dependency_name", "application_uuid", "application_name"};
    static PyObject* request() noexcept { return rt::interned<"RemoveApplicationDependency">(); }
    static constexpr actions::Result result = actions::Result::acknowledged;
    static constexpr bool imports_any = false;
    static constexpr const char* file = __builtin_FILE();
    static constexpr int line = __builtin_LINE();
};

}  // namespace velnor::brakke

VELNOR_MODULE(brakke, velnor::actions::exec_action_module<velnor::brakke::Brakke>)
