/*
 * Calls CameraAccess members by numeric id, with arguments and results carried in variants.
 * GetIDOfName() turns a name into an id; Invoke() looks the id up in kMembers, checks flags,
 * argument count and type against that row, and only then calls the member directly or through
 * get(), getIndexed() or put(). The table and those switches must agree: a property listed in the
 * table without its case would report success with an empty value. Calls run on the caller's
 * thread, so Scan and Assign block inside Invoke().
 */
#include "ubix/dispatch.h"

#include <array>

#include "ubix/camera_access.h"

namespace ubix {
namespace {

// The shape decides which flags and how many arguments Invoke() accepts: the indexed ones need
// exactly one number, Method and Get need none, and GetPut takes none to read and one to write.
enum class Shape { Method, MethodIndexed, Get, GetIndexed, GetPut };
// Consulted only when a property is written. The type of a value that is read comes from the case
// in get() or getIndexed().
enum class Value { None, Number, Text };

// One row per member; name is the exact spelling that GetIDOfName() matches.
struct Member {
    int32_t id;
    const char* name;
    Shape shape;
    Value value;
};

// The interface's members in vtable order.
constexpr std::array kMembers{
    Member{kDispBackColor, "BackColor", Shape::GetPut, Value::Number},
    Member{kDispScan, "Scan", Shape::Method, Value::None},
    Member{kDispCameraTotal, "CameraTotal", Shape::Get, Value::Number},
    Member{kDispArrIpAddr, "arr_ip_addr", Shape::GetIndexed, Value::Number},
    Member{kDispArrNetmask, "arr_netmask", Shape::GetIndexed, Value::Number},
    Member{kDispArrGateway, "arr_gateway", Shape::GetIndexed, Value::Number},
    Member{kDispArrPrimaryDns, "arr_primary_dns", Shape::GetIndexed, Value::Number},
    Member{kDispArrSecondaryDns, "arr_secondary_dns", Shape::GetIndexed, Value::Number},
    Member{kDispArrHttpPort, "arr_http_port", Shape::GetIndexed, Value::Number},
    Member{kDispArrRtspPort, "arr_rtsp_port", Shape::GetIndexed, Value::Number},
    Member{kDispArrStreamMode, "arr_stream_mode", Shape::GetIndexed, Value::Number},
    Member{kDispArrModelNo, "arr_model_no", Shape::GetIndexed, Value::Number},
    Member{kDispAssignResult, "AssignResult", Shape::Get, Value::Number},
    Member{kDispIpAddr, "ip_addr", Shape::GetPut, Value::Number},
    Member{kDispNetmask, "netmask", Shape::GetPut, Value::Number},
    Member{kDispGateway, "gateway", Shape::GetPut, Value::Number},
    Member{kDispPrimaryDns, "primary_dns", Shape::GetPut, Value::Number},
    Member{kDispSecondaryDns, "secondary_dns", Shape::GetPut, Value::Number},
    Member{kDispHttpPort, "http_port", Shape::GetPut, Value::Number},
    Member{kDispRtspPort, "rtsp_port", Shape::GetPut, Value::Number},
    Member{kDispStreamMode, "stream_mode", Shape::GetPut, Value::Number},
    Member{kDispModelNo, "model_no", Shape::GetPut, Value::Number},
    Member{kDispArrMacAddress, "arr_mac_address", Shape::GetIndexed, Value::Text},
    Member{kDispMacAddress, "mac_address", Shape::GetPut, Value::Text},
    Member{kDispAssign, "Assign", Shape::Method, Value::None},
    Member{kDispArrStatus, "arr_status", Shape::GetIndexed, Value::Number},
    Member{kDispArrSipPort, "arr_sip_port", Shape::GetIndexed, Value::Number},
    Member{kDispArrSipContactUrl, "arr_sip_contact_url", Shape::GetIndexed, Value::Text},
    Member{kDispArrHostname, "arr_hostname", Shape::GetIndexed, Value::Text},
    Member{kDispSipContactUrl, "sip_contact_url", Shape::GetPut, Value::Text},
    Member{kDispHostname, "hostname", Shape::GetPut, Value::Text},
    Member{kDispSipPort, "sip_port", Shape::GetPut, Value::Number},
    Member{kDispArrPppoeUsername, "arr_pppoe_username", Shape::GetIndexed, Value::Text},
    Member{kDispArrPppoePassword, "arr_pppoe_password", Shape::GetIndexed, Value::Text},
    Member{kDispPppoeUsername, "pppoe_username", Shape::GetPut, Value::Text},
    Member{kDispPppoePassword, "pppoe_password", Shape::GetPut, Value::Text},
    Member{kDispArrInfoVersion, "arr_info_version", Shape::GetIndexed, Value::Text},
    Member{kDispArrClientPsswordEnable, "arr_Client_Pssword_Enable", Shape::GetIndexed, Value::Number},
    Member{kDispArrClientPssword, "arr_Client_Pssword", Shape::GetIndexed, Value::Text},
    Member{kDispClientPsswordEnable, "Client_Pssword_Enable", Shape::GetPut, Value::Number},
    Member{kDispClientPssword, "Client_Pssword", Shape::GetPut, Value::Text},
    Member{kDispMessageID, "messageID", Shape::GetPut, Value::Number},
    Member{kDispOLDTotal, "OLDTotal", Shape::Get, Value::Number},
    Member{kDispOLDescription, "OLDescription", Shape::GetIndexed, Value::Text},
    Member{kDispOpenAdaptor, "OpenAdaptor", Shape::MethodIndexed, Value::None},
};

// The pointer refers to the constant table, so it stays valid for the whole run. An unknown id
// gives nullptr.
const Member* find(int32_t id)
{
    for (const auto& m : kMembers)
        if (m.id == id) return &m;
    return nullptr;
}

// The getter of an indexed property.
Variant getIndexed(CameraAccess& o, int32_t id, int64_t i64)
{
    // Only the low 32 bits of the index count: 4294967297 selects row 1. A negative index stays
    // negative and is turned away by entry(), which gives zero or empty text.
    const auto i = int32_t(i64);
    switch (id) {
    // Unsigned values are widened to 64 bits, so address bytes FF FF FF FF arrive as 4294967295
    // and not as -1.
    case kDispArrIpAddr: return int64_t(o.get_arr_ip_addr(i));
    case kDispArrNetmask: return int64_t(o.get_arr_netmask(i));
    case kDispArrGateway: return int64_t(o.get_arr_gateway(i));
    case kDispArrPrimaryDns: return int64_t(o.get_arr_primary_dns(i));
    case kDispArrSecondaryDns: return int64_t(o.get_arr_secondary_dns(i));
    case kDispArrHttpPort: return int64_t(o.get_arr_http_port(i));
    case kDispArrRtspPort: return int64_t(o.get_arr_rtsp_port(i));
    case kDispArrStreamMode: return int64_t(o.get_arr_stream_mode(i));
    case kDispArrModelNo: return int64_t(o.get_arr_model_no(i));
    case kDispArrMacAddress: return o.get_arr_mac_address(i);
    case kDispArrStatus: return int64_t(o.get_arr_status(i));
    case kDispArrSipPort: return int64_t(o.get_arr_sip_port(i));
    case kDispArrSipContactUrl: return o.get_arr_sip_contact_url(i);
    case kDispArrHostname: return o.get_arr_hostname(i);
    case kDispArrPppoeUsername: return o.get_arr_pppoe_username(i);
    case kDispArrPppoePassword: return o.get_arr_pppoe_password(i);
    case kDispArrInfoVersion: return o.get_arr_info_version(i);
    case kDispArrClientPsswordEnable: return int64_t(o.get_arr_Client_Pssword_Enable(i));
    case kDispArrClientPssword: return o.get_arr_Client_Pssword(i);
    // This index is unsigned: -1 becomes 4294967295, lies past the adapter list and gives an empty
    // description.
    case kDispOLDescription: return o.get_OLDescription(uint32_t(i64));
    }
    // Reached only when an id has no case above; a new indexed property needs a case here besides
    // its table row.
    return {};
}

// Reads the properties without index, both the read-only ones and those that can be written. The
// cast to int64_t selects the variant's number alternative, the one that isNumber() recognises.
Variant get(CameraAccess& o, int32_t id)
{
    switch (id) {
    case kDispBackColor: return int64_t(o.get_BackColor());
    case kDispCameraTotal: return int64_t(o.get_CameraTotal());
    // The result is signed, so -1 for "no result yet" is still -1 after widening.
    case kDispAssignResult: return int64_t(o.get_AssignResult());
    case kDispIpAddr: return int64_t(o.get_ip_addr());
    case kDispNetmask: return int64_t(o.get_netmask());
    case kDispGateway: return int64_t(o.get_gateway());
    case kDispPrimaryDns: return int64_t(o.get_primary_dns());
    case kDispSecondaryDns: return int64_t(o.get_secondary_dns());
    case kDispHttpPort: return int64_t(o.get_http_port());
    case kDispRtspPort: return int64_t(o.get_rtsp_port());
    case kDispStreamMode: return int64_t(o.get_stream_mode());
    case kDispModelNo: return int64_t(o.get_model_no());
    case kDispMacAddress: return o.get_mac_address();
    case kDispSipContactUrl: return o.get_sip_contact_url();
    case kDispHostname: return o.get_hostname();
    case kDispSipPort: return int64_t(o.get_sip_port());
    case kDispPppoeUsername: return o.get_pppoe_username();
    case kDispPppoePassword: return o.get_pppoe_password();
    case kDispClientPsswordEnable: return int64_t(o.get_Client_Pssword_Enable());
    case kDispClientPssword: return o.get_Client_Pssword();
    case kDispMessageID: return int64_t(o.get_messageID());
    case kDispOLDTotal: return int64_t(o.get_OLDTotal());
    }
    // An id without a case gives an empty variant, which Invoke() would still pass on with kOk.
    return {};
}

// Writes one property. Invoke() has already checked that a text property gets text, so the cases
// below do no checks of their own.
void put(CameraAccess& o, int32_t id, const Variant& v)
{
    // Both forms are prepared up front and each case uses the one it needs. The alternative that
    // is not held becomes 0 or empty text, because std::get on it would throw.
    const int64_t n = std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0;
    const std::string t = std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
    switch (id) {
    case kDispBackColor: o.put_BackColor(uint32_t(n)); break;
    case kDispIpAddr: o.put_ip_addr(uint32_t(n)); break;
    case kDispNetmask: o.put_netmask(uint32_t(n)); break;
    case kDispGateway: o.put_gateway(uint32_t(n)); break;
    case kDispPrimaryDns: o.put_primary_dns(uint32_t(n)); break;
    case kDispSecondaryDns: o.put_secondary_dns(uint32_t(n)); break;
    // Numbers are narrowed without a range check: 65616 (65536 + 80) is stored as port 80.
    case kDispHttpPort: o.put_http_port(uint16_t(n)); break;
    case kDispRtspPort: o.put_rtsp_port(uint16_t(n)); break;
    case kDispStreamMode: o.put_stream_mode(uint32_t(n)); break;
    case kDispModelNo: o.put_model_no(uint32_t(n)); break;
    case kDispMacAddress: o.put_mac_address(t); break;
    case kDispSipContactUrl: o.put_sip_contact_url(t); break;
    case kDispHostname: o.put_hostname(t); break;
    case kDispSipPort: o.put_sip_port(uint16_t(n)); break;
    case kDispPppoeUsername: o.put_pppoe_username(t); break;
    case kDispPppoePassword: o.put_pppoe_password(t); break;
    case kDispClientPsswordEnable: o.put_Client_Pssword_Enable(uint16_t(n)); break;
    case kDispClientPssword: o.put_Client_Pssword(t); break;
    case kDispMessageID: o.put_messageID(uint16_t(n)); break;
    }
}

bool isNumber(const Variant& v) { return std::holds_alternative<int64_t>(v); }

}  // namespace

// Checks run in a fixed order: unknown id or unsuitable flags give kMemberNotFound, a wrong number
// of arguments kBadParamCount, a wrong type kTypeMismatch. Reading arr_http_port without an index
// therefore gives kBadParamCount. On each of these errors no member has been called and *result is
// unchanged.
HResult Invoke(CameraAccess& o, int32_t id, uint16_t flags, std::span<const Variant> args, Variant* result)
{
    const Member* m = find(id);
    if (!m) return kMemberNotFound;
    Variant out;
    switch (m->shape) {
    case Shape::Method:
    case Shape::MethodIndexed: {
        // The flags are tested as bits, so a method call is accepted even when the property-get
        // bit is set along with it.
        if (!(flags & kDispatchMethod)) return kMemberNotFound;
        const size_t want = m->shape == Shape::MethodIndexed ? 1 : 0;
        if (args.size() != want) return kBadParamCount;
        // The count was checked just before, so args[0] exists whenever want is 1.
        if (want && !isNumber(args[0])) return kTypeMismatch;
        if (id == kDispScan) o.Scan();
        else if (id == kDispAssign) o.Assign();
        else if (id == kDispOpenAdaptor) o.OpenAdaptor(uint32_t(std::get<int64_t>(args[0])));
        break;
    }
    case Shape::Get:
    case Shape::GetIndexed: {
        if (!(flags & kDispatchPropertyGet)) return kMemberNotFound;
        const size_t want = m->shape == Shape::GetIndexed ? 1 : 0;
        if (args.size() != want) return kBadParamCount;
        if (want && !isNumber(args[0])) return kTypeMismatch;
        // want also tells which switch holds the id: the indexed properties are in getIndexed(),
        // the others in get().
        out = want ? getIndexed(o, id, std::get<int64_t>(args[0])) : get(o, id);
        break;
    }
    case Shape::GetPut:
        // Put is tested first, so when both property flags are set the call writes and does not
        // read.
        if (flags & kDispatchPropertyPut) {
            if (args.size() != 1) return kBadParamCount;
            // Both sides are true for text given to a text property and both false for a number
            // given to a number property; a mixed pair is refused.
            if ((m->value == Value::Text) != std::holds_alternative<std::string>(args[0])) return kTypeMismatch;
            put(o, id, args[0]);
        } else if (flags & kDispatchPropertyGet) {
            if (!args.empty()) return kBadParamCount;
            out = get(o, id);
        } else {
            return kMemberNotFound;
        }
        break;
    }
    // After a method or a write, out is still empty, and the caller's variant is overwritten with
    // that. A null result only discards the value; the member has been called all the same.
    if (result) *result = std::move(out);
    return kOk;
}

// The comparison is exact, including case: "scan" does not find Scan. A null dispid turns the call
// into a test whether the name exists.
HResult GetIDOfName(std::string_view name, int32_t* dispid)
{
    for (const auto& m : kMembers) {
        if (name == m.name) {
            if (dispid) *dispid = m.id;
            return kOk;
        }
    }
    // *dispid keeps its old value here, so the caller must look at the return code first.
    return kUnknownName;
}

}  // namespace ubix
