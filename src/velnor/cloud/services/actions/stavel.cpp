// velnor.cloud.services.actions.stavel: deploys the application in the working directory after
// the user confirms, and redeploys it after a second confirmation when it is already deployed.
#include "runtime/runtime.hpp"
#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::stavel {
namespace {

using namespace rt::literals;
using rt::Args, rt::ExceptClause, rt::Ref;
using rt::call, rt::call_method, rt::global, rt::param;

// The cloud's public domain; each deployment's API lives under it.
constexpr const char* cloud_base_domain = "velnor.cloud";

// The standard objects of the module: `base64`, and the interpreter's own `open` taken at
// import.
struct StandardObjects final : actions::StandardBase64 {
    Ref open;
    int traverse(visitproc visit, void* arg) const override {
        Py_VISIT(open.get());
        return StandardBase64::traverse(visit, arg);
    }
};

Ref boolean(bool value) { return Ref::borrow(rt::boolean(value)); }

// ---------------------------------------------------------------------------------------------
// want_deploy_input(self) -> str, want_redeploy_input(self) -> str

Ref ask(PyObject* self, PyObject* prompt) { return rt::expect_text(call_method(self, "_input"_id, prompt)); }

constexpr rt::Param self_only[] = {{.name = "self"}};

Ref want_deploy_input(const Args& a) {
    return ask(a[param(self_only, "self")], "Do you want to deploy your app? (y/N): "_id);
}

Ref want_redeploy_input(const Args& a) {
    return ask(a[param(self_only, "self")], "Deploy already exists. Do you want to redeploy your app? (y/N): "_id);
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
    const StandardObjects* standard = rt::kept_snapshot<StandardObjects>();  // traced threads too
    if (standard == nullptr || !standard->open) rt::raise(PyExc_NameError, "name 'open' is not defined");
    Ref open = standard->open.copy();
    rt::with_statement(call(open, file_name, "rb"_id), [&](PyObject* file) {
        const actions::Base64Text base64;  // `base64.b64encode(file.read())`: looked up first
        encoded = base64.text(call_method(file, "read"_id));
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
// Reporting the deployment: texts are formatted as f-string fields format their values

Ref api_domain(PyObject* deployment) {
    Ref domain_url = rt::attr(deployment, "domain_url"_id);
    if (rt::truthy(domain_url)) return domain_url;
    Ref application_uuid = rt::format(rt::attr(deployment, "application_uuid"_id));
    Ref subdomain = rt::format(global("VELNOR_ENV_SUBDOMAIN"_id));
    Ref base_domain = rt::text(cloud_base_domain);
    return rt::concat({"https://client-"_id, application_uuid, "."_id, subdomain, "."_id, base_domain, "/"_id});
}

// `DeployResponse(**response["details"])`
Ref deploy_response(PyObject* response) {
    Ref deploy_response_class = global("DeployResponse"_id);
    Ref details = rt::item(response, "details"_id);
    return rt::call_with_keywords(deploy_response_class, rt::keywords_from(details));
}

void report_deployment(PyObject* self, PyObject* response) {
    Ref deployment = deploy_response(response);
    Ref domain = api_domain(deployment);
    call_method(self, "_print"_id,
                "Deploy is in progress now. After a few minutes, you can check the status of your deploy."_id);
    // `self._print(f"Your API domain: {domain}")`: the method is looked up before the text is made.
    Ref print = rt::attr(self, "_print"_id);
    Ref domain_text = rt::format(domain);
    Ref line = rt::concat({"Your API domain: "_id, domain_text});
    call(print, line);
}

// ---------------------------------------------------------------------------------------------
// action(self, deploy_type, lakehouse_type, application_uuid=None, application_name=None) -> bool
// _redeploy(self, deploy_data) -> bool

// Only "y" or "Y" deploys; no answer at all declines as well.
bool declines(rt::Borrowed answer) {
    if (answer.get() == Py_None) return true;
    return rt::not_equal(call_method(answer, "lower"_id), "y"_id);
}

constexpr rt::Param action_params[] = {
    {.name = "self"},
    {.name = "deploy_type", .annotation = "str", .exact = rt::Exact::str},
    {.name = "lakehouse_type", .annotation = "str", .exact = rt::Exact::str},
    {.name = "application_uuid", .annotation = "str | None", .default_value = rt::Default::none},
    {.name = "application_name", .annotation = "str | None", .default_value = rt::Default::none},
};

Ref deploy_payload(const Args& a, PyObject* archive) {
    constexpr auto& p = action_params;
    Ref encrypted_data = call_method(a[param(p, "self")], "_credentials_data"_id);
    Ref deploy_data = rt::new_dict();
    rt::set_item(deploy_data, "data"_id, actions::base64_text(std::move(encrypted_data)));
    rt::set_item(deploy_data, "zip_archive"_id, archive);
    rt::set_item(deploy_data, "deploy_type"_id, a[param(p, "deploy_type")]);
    rt::set_item(deploy_data, "lakehouse_type"_id, a[param(p, "lakehouse_type")]);
    rt::set_item(deploy_data, "application_uuid"_id, a[param(p, "application_uuid")]);
    rt::set_item(deploy_data, "application_name"_id, a[param(p, "application_name")]);
    return deploy_data;
}

Ref redeploy_if_confirmed(PyObject* self, PyObject* deploy_data) {
    if (rt::not_equal(call_method(self, "want_redeploy_input"_id), "y"_id)) return boolean(false);
    return call_method(self, "_redeploy"_id, deploy_data);
}

Ref already_deployed_error() { return global("VelnorCloudAlreadyDeployedError"_id); }

Ref action(const Args& a) {
    PyObject* self = a[param(action_params, "self")];
    if (declines(call_method(self, "want_deploy_input"_id))) return boolean(false);
    Ref archive = zip_archive();
    Ref deploy_data = deploy_payload(a, archive);
    Ref outcome;
    Ref response = rt::try_except(
        [&] { return call_method(self, "execute_transaction"_id, "CreateAppDeploy"_id, deploy_data); },
        already_deployed_error,
        [&](ExceptClause&) {
            outcome = redeploy_if_confirmed(self, deploy_data);
            return Ref();
        });
    if (!response) return outcome;
    report_deployment(self, response);
    return boolean(true);
}

constexpr rt::Param redeploy_params[] = {
    {.name = "self"},
    {.name = "deploy_data", .annotation = "dict[str, Any]", .exact = rt::Exact::dict},
};

Ref redeploy(const Args& a) {
    PyObject *self = a[param(redeploy_params, "self")], *deploy_data = a[param(redeploy_params, "deploy_data")];
    rt::set_item(deploy_data, "redeploy"_id, Py_True);
    Ref response = call_method(self, "execute_transaction"_id, "CreateAppDeploy"_id, deploy_data);
    report_deployment(self, response);
    return boolean(true);
}

const rt::Operation want_deploy_input_op{"want_deploy_input", self_only, "str", want_deploy_input};
const rt::Operation want_redeploy_input_op{"want_redeploy_input", self_only, "str", want_redeploy_input};
const rt::Operation action_op{"action", action_params, "bool", action};
const rt::Operation redeploy_op{"_redeploy", redeploy_params, "bool", redeploy};

// ---------------------------------------------------------------------------------------------
// The module

Ref stavel_action_class() {
    Ref base = global("CloudActionBase"_id);
    return rt::ClassBuilder("StavelAction", {base})
        .method(want_deploy_input_op)
        .method(want_redeploy_input_op)
        .method(action_op)
        .method(redeploy_op)
        .build();
}

void exec_stavel(rt::Module& m) {
    Ref open = rt::dict_item(rt::current_scope()->builtins, "open"_id);
    m.import("base64");
    StandardObjects& standard = m.keep_snapshot<StandardObjects>();
    standard.capture_module_base64();
    standard.open = std::move(open);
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
