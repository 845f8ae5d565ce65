#include "velnor/cloud/services/actions/cloud_action.hpp"

namespace velnor::actions {

using namespace rt::literals;
using rt::Ref;

Ref base64_text(Ref raw) {
    Ref encoded = rt::call_method(rt::global("base64"_id), "b64encode"_id, raw);
    raw.reset();
    return rt::call_method(encoded, "decode"_id, "utf-8"_id);
}

}  // namespace velnor::actions
