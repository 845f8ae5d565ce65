// velnor.cloud.services.actions.stavel: deploys the application in the working directory after
// the user confirms, and redeploys it after a second confirmation when it is already deployed.
#include "runtime/runtime.hpp"
#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::stavel {
namespace {

using namespace rt::literals;
using rt::Args, rt::Handling, rt::Ref;
using rt::call, rt::call_method, rt::global;

// The cloud's public domain; each deployment's API lives under it.
constexpr const char* cloud_base_domain = "velnor.cloud";

// The interpreter's own `open`, taken at import.
rt::ProcessWide<Ref> kept_open;

Ref boolean(bool value) { return Ref::borrow(rt::boolean(value)); }

// ---------------------------------------------------------------------------------------------
// want_deploy_input(self) -> str, want_redeploy_input(self) -> str

Ref ask(PyObject* self, PyObject* prompt) { return rt::expect_text(call_method(self, "_input"_id, prompt)); }

Ref want_deploy_input(const Args& a) { return ask(a[0], "Do you want to deploy your app? (y/N): "_id); }

Ref want_redeploy_input(const Args& a) {
    return ask(a[0], "Deploy already exists. Do you want to redeploy your app? (y/N): "_id);
}

// ---------------------------------------------------------------------------------------------
// The application archive

Ref joined(PyObject* folder, PyObject* name) { return rt::own(PyNumber_TrueDivide(folder, name)); }

// `<staging_root>/app/src` and `<staging_root>/app/requirements.txt`, copied from the working
// directory.
void stage_application(PyObject* staging_root) {
    Ref app = joined(staging_root, "app"_id);
    Ref src = joined(app, "src"_id);
    call_method(global("shutil"_id), "copytree"_id, "src"_id, src);
    Ref requirements = joined(app, "requirements.txt"_id);
    call_method(global("shutil"_id), "copy"_id, "requirements.txt"_id, requirements);
}

Ref read_base64(PyObject* file_name) {
    Ref encoded;
    rt::with_statement(call(*kept_open, file_name, "rb"_id), [&](PyObject* file) {
        encoded = actions::base64_text(call_method(file, "read"_id));
    });
    return encoded;
}

// The archive is written beside the staging root, so it holds only "app/..." and never lands in
// the working directory; it goes away with the temporary directory.
Ref pack_application(PyObject* temporary_directory) {
    Ref folder = call(global("Path"_id), temporary_directory);
    Ref staging_root = joined(folder, "root"_id);
    stage_application(staging_root);
    Ref base_name = joined(folder, "app"_id);
    Ref archive = call_method(global("shutil"_id), "make_archive"_id, base_name, "zip"_id, staging_root);
    return read_base64(archive);
}

// The host's own words for a local read before it was bound.
#if PY_VERSION_HEX >= 0x030B0000
constexpr const char* unbound_archive = "cannot access local variable 'zip_archive' where it is not associated with a value";
#else
constexpr const char* unbound_archive = "local variable 'zip_archive' referenced before assignment";
#endif

// The Base64 text of the application archive.
Ref zip_archive() {
    Ref encoded;
    Ref temporary_directory = call_method(global("tempfile"_id), "TemporaryDirectory"_id);
    rt::with_statement(temporary_directory, [&](PyObject* name) { encoded = pack_application(name); });
    // Only a context manager that swallows the failure of the block gets here without it.
    if (!encoded) rt::raise(PyExc_UnboundLocalError, "%s", unbound_archive);
    return encoded;
}

// ---------------------------------------------------------------------------------------------
// Reporting the deployment

Ref api_domain(PyObject* deployment) {
    Ref domain_url = rt::attr(deployment, "domain_url"_id);
    if (rt::truthy(domain_url)) return domain_url;
    Ref application_uuid = rt::str(rt::attr(deployment, "application_uuid"_id));
    Ref subdomain = rt::str(global("VELNOR_ENV_SUBDOMAIN"_id));
    Ref base_domain = rt::text(cloud_base_domain);
    return rt::concat({"https://client-"_id, application_uuid, "."_id, subdomain, "."_id, base_domain, "/"_id});
}

void report_deployment(PyObject* self, PyObject* response) {
    Ref details = rt::item(response, "details"_id);
    Ref deployment = rt::call_with_keywords(global("DeployResponse"_id), rt::keywords_from(details));
    Ref domain = api_domain(deployment);
    call_method(self, "_print"_id,
                "Deploy is in progress now. After a few minutes, you can check the status of your deploy."_id);
    Ref domain_text = rt::str(domain);
    Ref line = rt::concat({"Your API domain: "_id, domain_text});
    call_method(self, "_print"_id, line);
}

// ---------------------------------------------------------------------------------------------
// action(self, deploy_type, lakehouse_type, application_uuid=None, application_name=None) -> bool
// _redeploy(self, deploy_data) -> bool

// Only "y" or "Y" deploys; no answer at all declines as well.
bool declines(rt::Obj answer) {
    if (answer.get() == Py_None) return true;
    return rt::not_equal(call_method(answer, "lower"_id), "y"_id);
}

Ref deploy_payload(const Args& a, PyObject* archive) {
    Ref encrypted_data = call_method(a[0], "_credentials_data"_id);
    Ref deploy_data = rt::new_dict();
    rt::set_item(deploy_data, "data"_id, actions::base64_text(std::move(encrypted_data)));
    rt::set_item(deploy_data, "zip_archive"_id, archive);
    rt::set_item(deploy_data, "deploy_type"_id, a[1]);
    rt::set_item(deploy_data, "lakehouse_type"_id, a[2]);
    rt::set_item(deploy_data, "application_uuid"_id, a[3]);
    rt::set_item(deploy_data, "application_name"_id, a[4]);
    return deploy_data;
}

Ref redeploy_if_confirmed(PyObject* self, PyObject* deploy_data) {
    if (rt::not_equal(call_method(self, "want_redeploy_input"_id), "y"_id)) return boolean(false);
    return call_method(self, "_redeploy"_id, deploy_data);
}

Ref action(const Args& a) {
    PyObject* self = a[0];
    if (declines(call_method(self, "want_deploy_input"_id))) return boolean(false);
    Ref archive = zip_archive();
    Ref deploy_data = deploy_payload(a, archive);
    Ref already_deployed = global("VelnorCloudAlreadyDeployedError"_id);
    Ref outcome;
    Ref response = rt::try_except(
        already_deployed, [&] { return call_method(self, "execute_transaction"_id, "CreateAppDeploy"_id, deploy_data); },
        [&](Handling&) {
            outcome = redeploy_if_confirmed(self, deploy_data);
            return Ref();
        });
    if (!response) return outcome;
    report_deployment(self, response);
    return boolean(true);
}

Ref redeploy(const Args& a) {
    PyObject *self = a[0], *deploy_data = a[1];
    rt::set_item(deploy_data, "redeploy"_id, Py_True);
    Ref response = call_method(self, "execute_transaction"_id, "CreateAppDeploy"_id, deploy_data);
    report_deployment(self, response);
    return boolean(true);
}

constexpr rt::Param self_only[] = {{.name = "self"}};
constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "deploy_type", .annotation = "str", .exact = rt::Exact::str},
    {.name = "lakehouse_type", .annotation = "str", .exact = rt::Exact::str},
    {.name = "application_uuid", .annotation = "str | None", .fallback = rt::Default::none},
    {.name = "application_name", .annotation = "str | None", .fallback = rt::Default::none},
};
constexpr rt::Param redeploy_params[] = {
    {.name = "self"},
    {.name = "deploy_data", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
};

const rt::Operation want_deploy_input_op{"want_deploy_input", "StavelAction.want_deploy_input", self_only, "str",
                                         want_deploy_input};
const rt::Operation want_redeploy_input_op{"want_redeploy_input", "StavelAction.want_redeploy_input", self_only,
                                           "str", want_redeploy_input};
const rt::Operation action_op{"action", "StavelAction.action", action_params, "bool", action};
const rt::Operation redeploy_op{"_redeploy", "StavelAction._redeploy", redeploy_params, "bool", redeploy};

// ---------------------------------------------------------------------------------------------
// The module

Ref stavel_action_class() {
    Ref base = global("CloudActionBase"_id);
    return rt::ClassBuilder("StavelAction", {base})
        .add("want_deploy_input", rt::method(want_deploy_input_op))
        .add("want_redeploy_input", rt::method(want_redeploy_input_op))
        .add("action", rt::method(action_op))
        .add("_redeploy", rt::method(redeploy_op))
        .build();
}

void exec_stavel(rt::Module& m) {
    *kept_open = rt::attr(m.import_module("builtins"), "open"_id);
    m.import("base64");
    actions::capture_standard_base64();
    m.import("shutil");
    m.import("tempfile");
    m.import_from("pathlib", {"Path"});
    m.import_from("typing", {"Any"});
    m.import_from("velnor.cloud.constants", {"VELNOR_ENV_SUBDOMAIN"});
    m.import_from("velnor.cloud.models.base", {"DeployResponse"});
    m.import_from("velnor.cloud.services.actions.base", {"CloudActionBase"});
    m.import_from("velnor.errors", {"VelnorCloudAlreadyDeployedError"});
    m.bind("StavelAction", stavel_action_class());
}

}  // namespace
}  // namespace velnor::stavel

VELNOR_MODULE(stavel, velnor::stavel::exec_stavel)
