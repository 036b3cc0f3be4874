/*
 * Keeps groups of cameras in a profile file and converts a camera between a text line, a
 * BookRecord and CameraBookFields. All of a camera's data sits in the key of its line, and the
 * value is a fixed word that parseLine() drops. Deleting or changing a camera therefore needs its
 * complete old record, from which makeKey() rebuilds the key to look for. Text is cleaned by
 * bookField() on the way into a key, not on the way out.
 */
#include "client/shell/camera_book.h"

#include <cctype>
#include <strings.h>

namespace orv::client {

std::string bookField(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // control-character test would drop all UTF-8 text beyond ASCII.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) continue;
        if (c == '@' || c == '=' || c == '[' || c == ']') continue;
        out.push_back(ch);
    }
    // Trimming follows the filter because a dropped character can expose a blank or comment sign:
    // "[;Door" becomes ";Door", then "Door".
    size_t lead = 0;
    while (lead < out.size() && (out[lead] == ' ' || out[lead] == ';' || out[lead] == '#')) ++lead;
    out.erase(0, lead);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

BookRecord cleanRecord(BookRecord r)
{
    // Cleaning is repeatable: a second pass changes nothing, so a record cleaned here gives the
    // same key as the raw one.
    for (auto& s : r.f) s = bookField(s);
    return r;
}

long bookNumber(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    long v = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Keeps v within a 32-bit long: the largest value reached is 1000000009. Further digits
        // are ignored, so "12345678901" reads as 123456789.
        if (v > 100000000L) break;  // no book number is that long
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

CameraBook::CameraBook(std::string_view path) : file_(path)
{
    file_.setPrivate(true);  // the book holds camera passwords
}

bool CameraBook::isAutoScan(std::string_view name)
{
    // The length is compared first since a string_view need not end in a zero byte; strncasecmp()
    // then stays inside it.
    return name.size() == sizeof kAutoScanGroup - 1 &&
           ::strncasecmp(name.data(), kAutoScanGroup, name.size()) == 0;
}

std::vector<std::string> CameraBook::groups() const { return file_.sectionNames(); }

bool CameraBook::groupExists(std::string_view name) const
{
    for (const auto& g : file_.sectionNames())
        if (g.size() == name.size() && ::strncasecmp(g.data(), name.data(), g.size()) == 0) return true;
    return false;
}

bool CameraBook::createGroup(std::string_view name)
{
    // Names differing only in ASCII case count as the same group, so "home" is refused when "Home"
    // exists.
    if (name.empty() || groupExists(name)) return false;
    return file_.writeString(name, "added", "1");
}

bool CameraBook::deleteGroup(std::string_view name) { return file_.deleteSection(name); }

std::vector<std::string> CameraBook::readGroup(std::string_view name) const
{
    return file_.sectionLines(name);
}

std::vector<BookRecord> CameraBook::cameras(std::string_view name) const
{
    std::vector<BookRecord> out;
    const auto lines = readGroup(name);
    // Entry 0 is taken to be the "added" marker without a check, so each writer of a group has to
    // put it first. An empty group gives no cameras.
    for (size_t i = 1; i < lines.size(); ++i) out.push_back(parseLine(lines[i]));
    return out;
}

std::string CameraBook::makeKey(const BookRecord& r)
{
    std::string key;
    for (int i = 0; i < BookRecord::Count; ++i) {
        // Empty fields still get their separator, so there are always seven '@' and each field
        // keeps its position.
        if (i) key.push_back('@');
        key += bookField(r[i]);
    }
    return key;
}

BookRecord CameraBook::parseLine(std::string_view line)
{
    BookRecord r;
    const auto eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    for (int i = 0; i < BookRecord::Count; ++i) {
        const auto at = key.find('@');
        if (at == std::string_view::npos || i == BookRecord::Count - 1) {
            r[i] = std::string(key);
            break;
        }
        r[i] = std::string(key.substr(0, at));
        key.remove_prefix(at + 1);
    }
    return r;
}

CameraBookFields CameraBook::toFields(const BookRecord& r)
{
    CameraBookFields f;
    // The cuts keep to the lengths stated in CameraBookFields and count bytes, not letters.
    f.phone = r[BookRecord::Phone].substr(0, 39);
    f.ip = r[BookRecord::Ip].substr(0, 63);
    f.name = r[BookRecord::Name].substr(0, 39);
    f.password = r[BookRecord::Password].substr(0, 167);
    f.port = static_cast<uint32_t>(bookNumber(r[BookRecord::Port]));
    f.mode = static_cast<uint32_t>(bookNumber(r[BookRecord::Mode]));
    f.stun = static_cast<uint32_t>(bookNumber(r[BookRecord::Stun]));
    f.httpPort = static_cast<uint32_t>(bookNumber(r[BookRecord::HttpPort]));
    return f;
}

BookRecord CameraBook::fromFields(const CameraBookFields& f)
{
    BookRecord r;
    r[BookRecord::Phone] = f.phone;
    r[BookRecord::Ip] = f.ip;
    r[BookRecord::Name] = f.name;
    r[BookRecord::Port] = std::to_string(f.port);
    r[BookRecord::Mode] = std::to_string(f.mode);
    r[BookRecord::Password] = f.password;
    r[BookRecord::Stun] = std::to_string(f.stun);
    r[BookRecord::HttpPort] = std::to_string(f.httpPort);
    return r;
}

bool CameraBook::addCamera(std::string_view group, const BookRecord& r)
{
    return file_.writeString(group, makeKey(r), "reserve");
}

bool CameraBook::deleteCamera(std::string_view group, const BookRecord& r)
{
    return file_.deleteKey(group, makeKey(r));
}

bool CameraBook::modifyCamera(std::string_view group, const BookRecord& oldR, const BookRecord& newR)
{
    // One replacement of the file: a crash cannot leave the book without the camera.
    return file_.replaceKey(group, makeKey(oldR), makeKey(newR), "reserve");
}

void CameraBook::resetAutoGroup()
{
    // Deleting first removes the old cameras; the marker then recreates the section. These are two
    // separate changes to the file, unlike writeAutoGroup().
    file_.deleteSection(kAutoScanGroup);
    file_.writeString(kAutoScanGroup, "added", "1");
}

bool CameraBook::addScannedCamera(std::string_view phone, std::string_view ip, std::string_view name,
                                  std::string_view password)
{
    return file_.writeString(kAutoScanGroup, scannedKey(phone, ip, name, password), "stuff");
}

std::string CameraBook::scannedKey(std::string_view phone, std::string_view ip, std::string_view name,
                                   std::string_view password)
{
    // Port is 0, mode is 1 (kModePeerToPeer) and stun is 0; the HTTP port is left out.
    return bookField(phone) + "@" + bookField(ip) + "@" + bookField(name) + "@0@1@" + bookField(password) + "@0";
}

bool CameraBook::writeAutoGroup(const std::vector<Scanned>& found)
{
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(found.size() + 1);
    // The marker has to stay first, because cameras() skips entry 0.
    entries.emplace_back("added", "1");
    for (const auto& c : found) entries.emplace_back(scannedKey(c.phone, c.ip, c.phone, ""), "stuff");
    return file_.replaceSection(kAutoScanGroup, entries);
}

}  // namespace orv::client
