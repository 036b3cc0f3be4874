/*
 * Finds cameras by broadcasting a raw Ethernet frame, keeps their replies in a table and sends
 * changed settings to one of them. Scan() and Assign() block the calling thread in timed waits,
 * while the worker passes received frames to handleFrame(), which records results under mutex_ and
 * wakes the waits through changed_. The record being edited, the send buffer, the sinks and the
 * adapter list are used without that lock, because the worker does not touch them; callers must
 * not use them from two threads at once. The open adapter is replaced only while the worker is
 * stopped.
 */
#include "ubix/camera_access.h"

#include <algorithm>
#include <chrono>

#include "adapter.h"
#include "server_state.h"

namespace ubix {
namespace {

using namespace std::chrono_literals;

// Scan: the collection window after the request, then up to six short waits for a first reply.
constexpr auto kScanWindow = 2000ms;
// Assign() waits this window in full, then up to kFollowUpStep * kFollowUpSteps = 3000 ms more for
// a first result, so without any answer it takes about 4 s.
constexpr auto kAssignWindow = 1000ms;
constexpr auto kFollowUpStep = 500ms;
constexpr int kFollowUpSteps = 6;

constexpr uint16_t kDefaultHttpPort = 80;
constexpr uint16_t kDefaultRtspPort = 554;
constexpr uint16_t kDefaultSipPort = 5060;

// Field bytes (Latin-1) to UTF-8.
std::string fromLatin1(const std::string& s)
{
    // Latin-1 codes equal the Unicode code points, so a byte from 0x80 on becomes two UTF-8 bytes:
    // 0xE9 gives 0xC3 0xA9. The result can be up to twice the input size; the reserve covers plain
    // ASCII.
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to Latin-1; characters outside Latin-1 and malformed bytes become '?'.
std::string toLatin1(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length; a stray continuation byte (0x80 to 0xBF) counts
        // as 1.
        size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Lead bytes above 0xC3 encode code points above 0xFF, which have no Latin-1 byte. 0xC3
        // 0xA9 gives (3 << 6) | 0x29 = 0xE9.
        if (n == 2 && i + 1 < s.size() && (uint8_t(s[i + 1]) & 0xC0) == 0x80 && c <= 0xC3) {
            out += char(((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F));
        } else {
            out += '?';
        }
        // A whole sequence is skipped, so one unsupported character yields one '?', not one for
        // each byte. A run of stray continuation bytes is likewise folded into a single '?'. The
        // step may pass the end of a cut-off sequence; the loop conditions catch that.
        i += n;
        while (n == 1 && i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

// The destination starts as broadcast. Until put_mac_address() names a camera, Assign() would
// address every station, yet handleFrame() takes a result only from a source equal to that
// destination.
CameraRecord initialRecord()
{
    CameraRecord r;
    r.dst = Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    r.http_port = kDefaultHttpPort;
    r.rtsp_port = kDefaultRtspPort;
    r.sip_port = kDefaultSipPort;
    r.Client_Pssword_Enable = 1;
    return r;
}

}  // namespace

// The worker starts last, since captureLoop() uses open_ and handleFrame() compares with ownMac_,
// both set by openAdapter(). If the adapter cannot be opened, the object still exists but runs no
// worker and drops what it sends.
CameraAccess::CameraAccess() : current_(initialRecord())
{
    serverObjectCreated();
    sendBuffer_.fill(0);                                   // the same defaults as the record
    // Writing the default ports here matters because buildSetRequest() leaves a port's bytes alone
    // when its value is 0. With http_port set to 0 before any scan, Assign() still sends 80;
    // Scan() replaces the buffer with zeroed port bytes, so after it the same call sends 0.
    buildSetRequest(current_, Mac{}, sendBuffer_);
    sendBuffer_[off::kSetFlag] = 0;
    sendBuffer_[off::kKind] = kScanRequest;
    adapters_ = usableAdapters();
    openAdapter(0);
    startWorker();
}

// The worker dereferences open_, so it must be joined before the adapter is destroyed.
CameraAccess::~CameraAccess()
{
    stopWorker();
    open_.reset();
    serverObjectDestroyed();
}

// The returned cookie is the key for Unadvise(). A null sink is not stored and yields 0. The
// pointer is kept as it is, so the sink must stay alive while it is connected.
uint32_t CameraAccess::Advise(EventSink* sink)
{
    if (!sink) return 0;
    sinks_.emplace_back(nextCookie_, sink);
    return nextCookie_++;
}

void CameraAccess::Unadvise(uint32_t cookie)
{
    std::erase_if(sinks_, [cookie](const auto& s) { return s.first == cookie; });
}

// Runs on the caller's thread and must be called without mutex_ held, because a sink may read
// results through getters that lock it. A sink removed during the round is still called from the
// copy, so it must live until the round ends.
void CameraAccess::fire(int32_t dispid)
{
    auto copy = sinks_;    // a sink may disconnect itself while being called
    for (auto& [cookie, sink] : copy) sink->Invoke(dispid, kLocaleUserDefault, kDispatchMethod);
}

// ---- adapters and the capture worker

void CameraAccess::openAdapter(uint32_t index)
{
    // The old adapter is closed before the new one is opened. An index past the list leaves open_
    // empty and ownMac_ all zero.
    open_.reset();
    if (index < adapters_.size()) open_ = Adapter::open(adapters_[index]);
    // handleFrame() reads ownMac_ under the lock to pick out the frames meant for this machine, so
    // it gets its own guarded copy of the address.
    std::lock_guard lock(mutex_);
    ownMac_ = adapterMac();
}

void CameraAccess::startWorker()
{
    if (!open_) return;
    running_ = true;
    worker_ = std::thread([this] { captureLoop(); });
}

// running_ is cleared before breakLoop(), so that a loop() returning Broken finds the flag down
// and does not start again. A worker that ended by itself is still joinable and must be joined
// too: assigning a new std::thread to a joinable one terminates the process.
void CameraAccess::stopWorker()
{
    running_ = false;
    if (open_) open_->breakLoop();
    if (worker_.joinable()) worker_.join();
}

void CameraAccess::captureLoop()
{
    std::function<void(const uint8_t*, size_t)> onFrame = [this](const uint8_t* d, size_t n) { handleFrame(d, n); };
    while (running_) {
        // Broken leads back to the running_ test; Gone ends the worker for good, until
        // OpenAdaptor() starts another.
        if (open_->loop(onFrame) == Adapter::LoopEnd::Gone) break;    // the helper or the device is gone
    }
}

std::string CameraAccess::openAdapterName() const { return open_ ? open_->info().name : std::string(); }

Mac CameraAccess::adapterMac() const { return open_ ? open_->info().mac : Mac{}; }

void CameraAccess::send(const Frame& f)
{
    if (open_) open_->send(f.data(), f.size());    // a failed send leaves the result at -1
}

namespace {

const Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Two replies of one camera say the same when everything but the destination (a camera may
// answer by broadcast or to us) is equal.
bool sameContent(CameraRecord a, CameraRecord b)
{
    a.dst = b.dst = Mac{};
    a.setFlag = b.setFlag = 0;
    return a == b;
}

}  // namespace

// Runs on the worker for each received frame. Scan replies count only while scanning_ is set, set
// results only from the camera in setTarget_. Paths that change nothing return early; the others
// break out of the switch and wake the waiting threads.
void CameraAccess::handleFrame(const uint8_t* data, size_t len)
{
    // Decoding needs no shared state, so it is done before the lock is taken.
    auto got = decodeFrame(data, len);
    if (!got) return;
    std::lock_guard lock(mutex_);
    if (got->rec.dst != kBroadcast && got->rec.dst != ownMac_) return;    // for another machine
    auto same = [&](const Entry& e) { return e.rec.src == got->rec.src; };
    // Only the first total_ rows are valid; later ones may hold cameras of an earlier scan.
    auto end = table_.begin() + total_;
    switch (got->kind) {
    case kScanReply:
        if (!scanning_) return;
        // Cameras are identified by source address. This test comes before the one for a full
        // table, so a repeat from a listed camera neither adds a row nor counts as overflow.
        if (auto it = std::find_if(table_.begin(), end, same); it != end) {
            if (!sameContent(it->rec, got->rec)) it->disputed = true;    // the first reply stays, flagged
            return;
        }
        if (total_ >= kMaxCameras) {
            overflowed_ = true;
            return;
        }
        table_[size_t(total_)] = Entry{got->rec, 0, false};
        ++total_;
        break;
    case kSetAccepted:
    case kSetRefused:
        // setTarget_ outlives Assign(), so results arriving after it returned are still taken
        // until the next Scan(), Assign() or OpenAdaptor() changes the target.
        if (!setTarget_ || got->rec.src != *setTarget_) return;
        if (setReply_) {
            // A second result for the same request: a repeat is harmless, a different one means
            // someone else answers for the camera.
            if (setReply_->kind == got->kind && (got->kind == kSetRefused || sameContent(setReply_->rec, got->rec)))
                return;
            // Accepted followed by refused turns a result of 1 into 0 and marks the camera's row,
            // so a later Assign() sends it nothing until a new scan lists it again.
            assignDisputed_ = true;
            assignResult_ = 0;
            if (auto it = std::find_if(table_.begin(), end, same); it != end) it->disputed = true;
            break;
        }
        setReply_ = *got;
        if (assignDisputed_) return;
        if (got->kind == kSetAccepted) {
            // Only the record is replaced; the row keeps its ping status and disputed flag.
            if (auto it = std::find_if(table_.begin(), end, same); it != end) it->rec = got->rec;
            assignResult_ = 1;
        } else {
            assignResult_ = 0;
        }
        break;
    default:
        return;
    }
    changed_.notify_all();
}

// ---- methods

void CameraAccess::Scan()
{
    {
        // The state is reset before the request goes out, otherwise a quick reply could be refused
        // or wiped again.
        std::lock_guard lock(mutex_);
        total_ = 0;
        for (auto& e : table_) e.status = 0;
        scanning_ = true;
        overflowed_ = false;
        setTarget_.reset();    // a late set result is not taken any more
    }
    sendBuffer_ = buildScanRequest(adapterMac());
    send(sendBuffer_);
    // The collection window: every camera gets its time to answer; only a cancel ends it early.
    // Then six looks for a first reply, 500 ms apart from the end of the window on (the last at
    // 4.5 s), and the rest of the last step: a reply within a step is taken when it comes.
    bool found = false;
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kScanWindow, [this] { return cancelled_; });
        // Five steps of 500 ms after the 2000 ms window end at 4.5 s. With a reply already in the
        // table this returns at once.
        changed_.wait_for(lock, kFollowUpStep * (kFollowUpSteps - 1), [this] { return total_ > 0 || cancelled_; });
        found = total_ > 0;
    }
    if (found) {
        fire(kEventFoundCamera);
    } else {
        std::unique_lock lock(mutex_);
        // A camera first heard in this last step is listed and tested like the others, but without
        // kEventFoundCamera.
        changed_.wait_for(lock, kFollowUpStep, [this] { return cancelled_; });
    }
    for (int32_t i = 0;; ++i) {
        uint32_t addr;
        {
            std::lock_guard lock(mutex_);
            // total_ is read afresh in each round, so cameras added by the worker during the tests
            // are tested as well.
            if (i >= total_ || cancelled_) break;
            addr = table_[size_t(i)].rec.ip_addr;
        }
        bool ok = icmpEchoTest(addr);     // outside the lock: the worker keeps adding replies
        std::lock_guard lock(mutex_);
        // The lock was released during the test, so the row must be checked again before it is
        // written.
        if (i < total_) table_[size_t(i)].status = ok ? 1 : 0;
    }
    {
        std::lock_guard lock(mutex_);
        scanning_ = false;     // replies that come later are not taken
    }
    fire(kEventScanEnd);
}

// Sends current_ to the camera at current_.dst and leaves the outcome in assignResult_: 1
// accepted, 0 refused or disputed, -1 no result. kEventAssignEnd is fired in each case.
void CameraAccess::Assign()
{
    bool disputed;
    {
        std::lock_guard lock(mutex_);
        assignResult_ = -1;
        setReply_.reset();
        // The target is set before sending, so that even an immediate result is recognised.
        setTarget_ = current_.dst;
        auto end = table_.begin() + total_;
        auto it = std::find_if(table_.begin(), end, [this](const Entry& e) { return e.rec.src == current_.dst; });
        disputed = it != end && it->disputed;
        assignDisputed_ = disputed;
        if (disputed) {
            assignResult_ = 0;    // no set request to a camera whose replies disagree
            setTarget_.reset();
        }
    }
    if (disputed) {
        fire(kEventAssignEnd);
        return;
    }
    buildSetRequest(current_, adapterMac(), sendBuffer_);
    send(sendBuffer_);
    {
        // The whole window even when a result comes first: a second, different result in it
        // is what shows that someone else answers for the camera.
        std::unique_lock lock(mutex_);
        // The predicate ignores results on purpose: one arriving after 200 ms still keeps the call
        // here until 1000 ms. The next wait then returns at once.
        changed_.wait_for(lock, kAssignWindow, [this] { return cancelled_; });
        changed_.wait_for(lock, kFollowUpStep * kFollowUpSteps, [this] { return assignResult_ != -1 || cancelled_; });
    }
    fire(kEventAssignEnd);
}

// Lets another thread wait for a result; gives -1 when the deadline passes or the waits are
// cancelled first.
int32_t CameraAccess::waitAssignResult(std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [this] { return assignResult_ != -1 || cancelled_; });
    return assignResult_;
}

// Ends the waits of Scan(), Assign() and waitAssignResult() early, and stops the echo tests before
// the next camera. The flag is not cleared here, so later waits end at once too.
void CameraAccess::cancelWaits()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
}

// The index applies to the adapter list as read anew here. The worker must be stopped first
// because it uses open_. Scan results are kept, while the state of the last assignment is dropped,
// as it belongs to the old adapter.
void CameraAccess::OpenAdaptor(uint32_t index)
{
    stopWorker();
    open_.reset();
    adapters_ = usableAdapters();
    openAdapter(index);
    startWorker();
    std::lock_guard lock(mutex_);
    assignResult_ = -1;
    setTarget_.reset();
    setReply_.reset();
    assignDisputed_ = false;
}

// ---- properties

bool CameraAccess::entry(int32_t i, Entry& out) const
{
    std::lock_guard lock(mutex_);
    if (i < 0 || i >= total_) return false;
    out = table_[size_t(i)];
    return true;
}

// A bad index gives T{}, so a caller cannot tell it from a camera that reports 0;
// get_CameraTotal() gives the valid range.
template <class T, class F>
T CameraAccess::field(int32_t i, F get) const
{
    Entry e;
    if (!entry(i, e)) return T{};
    return T(get(e));
}

void CameraAccess::put_BackColor(uint32_t c) { backColor_ = c; }
uint32_t CameraAccess::get_BackColor() const { return backColor_; }

int32_t CameraAccess::get_CameraTotal() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

uint32_t CameraAccess::get_arr_ip_addr(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.ip_addr; }); }
uint32_t CameraAccess::get_arr_netmask(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.netmask; }); }
uint32_t CameraAccess::get_arr_gateway(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.gateway; }); }
uint32_t CameraAccess::get_arr_primary_dns(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.primary_dns; }); }
uint32_t CameraAccess::get_arr_secondary_dns(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.secondary_dns; }); }
uint16_t CameraAccess::get_arr_http_port(int32_t i) const { return field<uint16_t>(i, [](const Entry& e) { return e.rec.http_port; }); }
uint16_t CameraAccess::get_arr_rtsp_port(int32_t i) const { return field<uint16_t>(i, [](const Entry& e) { return e.rec.rtsp_port; }); }
uint32_t CameraAccess::get_arr_stream_mode(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.stream_mode; }); }
uint32_t CameraAccess::get_arr_model_no(int32_t i) const { return field<uint32_t>(i, [](const Entry& e) { return e.rec.model_no; }); }

int32_t CameraAccess::get_AssignResult() const
{
    std::lock_guard lock(mutex_);
    return assignResult_;
}

bool CameraAccess::scanning() const
{
    std::lock_guard lock(mutex_);
    return scanning_;
}

bool CameraAccess::arrDisputed(int32_t i) const
{
    Entry e;
    return entry(i, e) && e.disputed;
}

bool CameraAccess::assignDisputed() const
{
    std::lock_guard lock(mutex_);
    return assignDisputed_;
}

bool CameraAccess::scanOverflowed() const
{
    std::lock_guard lock(mutex_);
    return overflowed_;
}

uint32_t CameraAccess::get_ip_addr() const { return current_.ip_addr; }
void CameraAccess::put_ip_addr(uint32_t v) { current_.ip_addr = v; }
uint32_t CameraAccess::get_netmask() const { return current_.netmask; }
void CameraAccess::put_netmask(uint32_t v) { current_.netmask = v; }
uint32_t CameraAccess::get_gateway() const { return current_.gateway; }
void CameraAccess::put_gateway(uint32_t v) { current_.gateway = v; }
uint32_t CameraAccess::get_primary_dns() const { return current_.primary_dns; }
void CameraAccess::put_primary_dns(uint32_t v) { current_.primary_dns = v; }
uint32_t CameraAccess::get_secondary_dns() const { return current_.secondary_dns; }
void CameraAccess::put_secondary_dns(uint32_t v) { current_.secondary_dns = v; }
uint16_t CameraAccess::get_http_port() const { return current_.http_port; }
void CameraAccess::put_http_port(uint16_t v) { current_.http_port = v; }
uint16_t CameraAccess::get_rtsp_port() const { return current_.rtsp_port; }
void CameraAccess::put_rtsp_port(uint16_t v) { current_.rtsp_port = v; }
uint32_t CameraAccess::get_stream_mode() const { return current_.stream_mode; }
void CameraAccess::put_stream_mode(uint32_t v) { current_.stream_mode = v; }
uint32_t CameraAccess::get_model_no() const { return current_.model_no; }
// The record holds 16 bits, so higher ones are dropped: 0x12345 is stored as 0x2345.
void CameraAccess::put_model_no(uint32_t v) { current_.model_no = uint16_t(v); }

std::string CameraAccess::get_arr_mac_address(int32_t i) const
{
    Entry e;
    return entry(i, e) ? macText(e.rec.src) : std::string();
}

std::string CameraAccess::get_mac_address() const { return macText(current_.dst); }
// Assign() looks for the camera whose source address equals this one, so it should come from
// get_arr_mac_address().
void CameraAccess::put_mac_address(const std::string& v) { current_.dst = parseMac(v); }

int32_t CameraAccess::get_arr_status(int32_t i) const { return field<int32_t>(i, [](const Entry& e) { return e.status; }); }
uint16_t CameraAccess::get_arr_sip_port(int32_t i) const { return field<uint16_t>(i, [](const Entry& e) { return e.rec.sip_port; }); }

std::string CameraAccess::get_arr_sip_contact_url(int32_t i) const
{
    Entry e;
    return entry(i, e) ? fromLatin1(e.rec.sip_contact_url.str()) : std::string();
}

std::string CameraAccess::get_arr_hostname(int32_t i) const
{
    Entry e;
    return entry(i, e) ? fromLatin1(e.rec.hostname.str()) : std::string();
}

std::string CameraAccess::get_sip_contact_url() const { return fromLatin1(current_.sip_contact_url.str()); }
// Converting first gives one byte per character, so a cut at the field's width cannot split a
// character.
void CameraAccess::put_sip_contact_url(const std::string& v) { current_.sip_contact_url.set(toLatin1(v)); }
std::string CameraAccess::get_hostname() const { return fromLatin1(current_.hostname.str()); }
void CameraAccess::put_hostname(const std::string& v) { current_.hostname.set(toLatin1(v)); }
uint16_t CameraAccess::get_sip_port() const { return current_.sip_port; }
void CameraAccess::put_sip_port(uint16_t v) { current_.sip_port = v; }

std::string CameraAccess::get_arr_pppoe_username(int32_t i) const
{
    Entry e;
    return entry(i, e) ? fromLatin1(e.rec.pppoe_username.str()) : std::string();
}

std::string CameraAccess::get_arr_pppoe_password(int32_t i) const
{
    Entry e;
    return entry(i, e) ? fromLatin1(e.rec.pppoe_password.str()) : std::string();
}

std::string CameraAccess::get_pppoe_username() const { return fromLatin1(current_.pppoe_username.str()); }
void CameraAccess::put_pppoe_username(const std::string& v) { current_.pppoe_username.set(toLatin1(v)); }
std::string CameraAccess::get_pppoe_password() const { return fromLatin1(current_.pppoe_password.str()); }
void CameraAccess::put_pppoe_password(const std::string& v) { current_.pppoe_password.set(toLatin1(v)); }

std::string CameraAccess::get_arr_info_version(int32_t i) const
{
    Entry e;
    if (!entry(i, e)) return {};
    const auto& b = e.rec.info_version;
    // Four bytes that need not end in zero: the search stops at the array's end, so a version
    // filling all four is returned whole.
    std::string raw(b.begin(), std::find(b.begin(), b.end(), 0));
    return fromLatin1(raw);
}

uint16_t CameraAccess::get_arr_Client_Pssword_Enable(int32_t i) const
{
    return field<uint16_t>(i, [](const Entry& e) { return e.rec.Client_Pssword_Enable; });
}

std::string CameraAccess::get_arr_Client_Pssword(int32_t i) const
{
    Entry e;
    return entry(i, e) ? fromLatin1(e.rec.Client_Pssword.str()) : std::string();
}

uint16_t CameraAccess::get_Client_Pssword_Enable() const { return current_.Client_Pssword_Enable; }
void CameraAccess::put_Client_Pssword_Enable(uint16_t v) { current_.Client_Pssword_Enable = v; }
std::string CameraAccess::get_Client_Pssword() const { return fromLatin1(current_.Client_Pssword.str()); }
void CameraAccess::put_Client_Pssword(const std::string& v) { current_.Client_Pssword.set(toLatin1(v)); }
uint16_t CameraAccess::get_messageID() const { return current_.messageID; }
// Only the low byte is kept. The value selects the kind of request in buildSetRequest().
void CameraAccess::put_messageID(uint16_t v) { current_.messageID = uint8_t(v); }

// The list is read in the constructor and in OpenAdaptor() only, so the count and the descriptions
// stay the same between those calls.
uint32_t CameraAccess::get_OLDTotal() const { return uint32_t(adapters_.size()); }

std::string CameraAccess::get_OLDescription(uint32_t index) const
{
    return index < adapters_.size() ? adapters_[index].description : std::string();
}

}  // namespace ubix
