// Buckets of a staged rollout worked out apart from the updater's code (Python's hashlib
// over "vlto-rollout" NUL ID NUL DIGEST), for the suites that hold each build to them.
#pragma once

namespace vlto::test {

// A release of one file, `a.txt`, holding `content`, without an executable mark: its
// files digest is the SHA-256 of its one file line, whatever the header lines say.
struct ReleaseBucket {
    const char* name;
    const char* installId;
    const char* content;      // of a.txt
    const char* filesDigest;  // of "LENGTH SHA256 a.txt\n"
    unsigned bucket;
};

inline constexpr ReleaseBucket kReleaseBuckets[] = {
    {"CountingId", "0123456789abcdef0123456789abcdef", "v2",
     "6ab0fbe9f02dc4f383df739f28a6dd47d5b22283433c8b167441d26752740293", 4635},
    // The same install draws anew for a release of other files.
    {"CountingIdNextRelease", "0123456789abcdef0123456789abcdef", "v3",
     "21effbbd301d90ccbf26a48dfdc75897059a147da96a885b8c145232a6218c95", 2046},
    // Another install, the same release.
    {"MixedId", "5c1f0e2a9b7d4c3e8f6a1b2c3d4e5f60", "v2",
     "6ab0fbe9f02dc4f383df739f28a6dd47d5b22283433c8b167441d26752740293", 360},
    {"AllOnesId", "ffffffffffffffffffffffffffffffff", "release two",
     "83b46e70119b43253fe897531380e2d3f6d016ef83f8409f8531569e1e173b64", 2443},
};

}  // namespace vlto::test
