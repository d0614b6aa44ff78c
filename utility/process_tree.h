// The processes below a process (its children, theirs, ...), followed across several looks.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/process_family.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::process {

// The processes whose descendants are followed, and those found below them so far.
class Tree {
  public:
    Tree() = default;
    // The tree below the process of `root` (none when its identity cannot be told).
    explicit Tree(HANDLE root);

    // The processes found below the root so far, each a root of its own (the first root left
    // out): what runs below them is the root's work without the root's later work.
    Tree Below() const;

    // Whether a root or a process below one still runs.
    bool AnyRunning();

    std::vector<platform::ProcessIdentity> members;  // the roots, then the processes found
    std::size_t roots = 0;                           // how many of `members` are roots
};

// The processes below `tree`'s roots (found now or earlier) that still run, opened for waiting,
// at most `limit` of them. Every process found joins the tree: a host program whose parent
// ended meanwhile is still found.
std::vector<platform::unique_handle> RunningDescendants(Tree& tree, std::size_t limit);

}  // namespace zu::process
