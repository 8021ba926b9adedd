// Where a path lies against a root, element by element, for both platforms: each splits
// its paths into elements its own way and compares two names as its file systems do.
#pragma once

#include <cstddef>
#include <vector>

namespace vlto::platform {

// Whether `path`'s elements begin with all of `root`'s, each pair judged one name by
// `same`; the elements of `path` after the root's are left in `rest`.
template <typename Element, typename Same>
bool ElementsAfter(const std::vector<Element>& root, const std::vector<Element>& path, Same same,
                   std::vector<Element>& rest) {
    if (path.size() < root.size()) return false;
    for (std::size_t i = 0; i < root.size(); ++i)
        if (!same(path[i], root[i])) return false;
    rest.assign(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
    return true;
}

}  // namespace vlto::platform
