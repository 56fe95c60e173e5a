#pragma once
// A small deterministic ZIP writer for the stand-in jars the mirror serves.
#include <string>
#include <vector>

namespace tamsel::mirror {

struct ZipEntry {
    std::string name;
    std::string data;
};

// Builds a ZIP archive of the entries in the given order, deflated, all dated 1980-01-01, so that
// the same entries always give the same bytes.
std::string write_zip(const std::vector<ZipEntry>& entries);

}  // namespace tamsel::mirror
