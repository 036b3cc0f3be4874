/*
 * Gives tests a folder of their own and whole-file reading and writing in binary, so that line
 * endings arrive unchanged.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A fresh folder under the system temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "orvtest.XXXXXX").string();
    // mkdtemp fills in the X's inside t and creates the folder for its owner only.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
