#pragma once
// Installing a package: a gzip-compressed tar archive whose entries all sit
// under one top directory (the install directory's own name), over an
// installed directory. Blocking; any thread.
//
// Every entry is checked before anything is written: the path left after the
// first component must be relative without "..", a link must point inside the
// new directory, and only directories, regular files, symbolic and hard links
// are accepted. One bad entry refuses the whole package, naming the entry,
// and the installed directory is not touched.
//
// The archive is unpacked into a fresh directory beside the installed one
// (same file system), which is then exchanged with it in one rename, so that
// an install cut short leaves either the old or the new directory complete;
// the old one is removed afterwards.
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updates/swap.h"

namespace updates {

// Moves the unpacked directory over the installed one with administrator
// rights, for installs where we may not write beside the installed directory.
using PrivilegedSwap =
    std::function<base::Status(const std::filesystem::path& unpacked, const std::filesystem::path& install_dir)>;

// pkexec, given an argument vector (never a shell string): our own executable
// in its privileged-swap mode. Fails with the permission error when pkexec is
// not installed.
base::Status pkexec_swap(const std::filesystem::path& unpacked, const std::filesystem::path& install_dir);

// Checks the archive and unpacks it into `target`, an empty directory.
base::Status unpack_package(std::string_view archive, const std::filesystem::path& target);

// Unpacks the archive beside install_dir and puts it in install_dir's place.
// When the directory beside it cannot be written for lack of permission, the
// archive is unpacked into a temporary directory and `privileged` does the swap.
base::Status install_package(std::string_view archive, const std::filesystem::path& install_dir,
                             const PrivilegedSwap& privileged = pkexec_swap);

}  // namespace updates
