#pragma once
// The camera book ".\\group_list": one section per group, its first entry "added=1", then one key
// per camera, the eight fields joined by '@'. Every operation reads or writes the file directly.
#include "client/camera/core/camera_table.h"
#include "platform/profile_file.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orv::client {

inline constexpr char kBookFile[] = "./group_list";
inline constexpr char kAutoScanGroup[] = "Auto Scan";
inline constexpr char kEmptySlotLabel[] = "-----------------";

// The eight text fields of a camera line, in file order.
struct BookRecord {
    enum Field { Phone, Ip, Name, Port, Mode, Password, Stun, HttpPort, Count };
    std::array<std::string, Count> f;

    std::string& operator[](int i) { return f[static_cast<size_t>(i)]; }
    const std::string& operator[](int i) const { return f[static_cast<size_t>(i)]; }
    bool operator==(const BookRecord&) const = default;
};

// A field as it may be stored: without '@', '=', '[', ']', line breaks and other control
// characters, and without the blanks, ';' or '#' that would make a line start as a comment.
// Whatever text arrives (typed, scanned, from a camera) goes through this before it becomes part
// of a key, so a field can never add a field, a line or a section to the book.
std::string bookField(std::string_view text);
// The same for every field of a record.
BookRecord cleanRecord(BookRecord r);

// Decimal text to integer as the book reads numbers: leading blanks, sign, digits; else 0.
long bookNumber(const std::string& s);

class CameraBook {
public:
    explicit CameraBook(std::string_view path = kBookFile);

    std::vector<std::string> groups() const;
    bool groupExists(std::string_view name) const;
    bool createGroup(std::string_view name);
    bool deleteGroup(std::string_view name);
    // The lines of a group ("key=value"), the "added" line first.
    std::vector<std::string> readGroup(std::string_view name) const;
    // The cameras of a group in file order (the "added" line skipped).
    std::vector<BookRecord> cameras(std::string_view name) const;
    bool addCamera(std::string_view group, const BookRecord& r);
    bool deleteCamera(std::string_view group, const BookRecord& r);
    bool modifyCamera(std::string_view group, const BookRecord& oldR, const BookRecord& newR);
    void resetAutoGroup();
    bool addScannedCamera(std::string_view phone, std::string_view ip, std::string_view name,
                          std::string_view password);
    // The automatic group anew, in one write of the file: its marker, then one line per camera
    // found (name = phone, no password), as resetAutoGroup and addScannedCamera per camera give.
    struct Scanned {
        std::string phone, ip;
    };
    bool writeAutoGroup(const std::vector<Scanned>& found);
    // The seven-field key of a scanned camera, "%s@%s@%s@0@1@%s@0" of the cleaned fields.
    static std::string scannedKey(std::string_view phone, std::string_view ip, std::string_view name,
                                  std::string_view password);

    // "%s@%s@%s@%s@%s@%s@%s@%s" of the cleaned fields.
    static std::string makeKey(const BookRecord& r);
    // Reads one "key=value" line into its fields; missing fields are empty.
    static BookRecord parseLine(std::string_view line);
    static CameraBookFields toFields(const BookRecord& r);
    static BookRecord fromFields(const CameraBookFields& f);

    static bool isAutoScan(std::string_view name);

private:
    ProfileFile file_;
};

}  // namespace orv::client
