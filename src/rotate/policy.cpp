/*
 * Settles what a policy leaves open: an extension, level or date format that is set wins, and
 * otherwise the codec's constants or, for dates, the criterion decide.
 */
#include "rotate/policy.h"

namespace rotate {

const CodecInfo &codec_info(Codec codec) {
    constexpr int gzip_best = 9;
    constexpr int gzip_usual = 6;
    constexpr int zstd_best = 19;
    constexpr int zstd_usual = 3;
    constexpr int xz_best = 9;
    constexpr int xz_usual = 6;
    // Static because callers get a reference to one of these, which must outlive the call.
    static constexpr CodecInfo gzip{"gzip", ".gz", 1, gzip_best, gzip_usual};
    static constexpr CodecInfo zstd{"zstd", ".zst", 1, zstd_best, zstd_usual};
    static constexpr CodecInfo xz{"xz", ".xz", 0, xz_best, xz_usual};
    // gzip is returned after the switch, so that every path returns a codec.
    switch (codec) {
    case Codec::zstd:
        return zstd;
    case Codec::xz:
        return xz;
    case Codec::gzip:
        break;
    }
    return gzip;
}

std::string compressed_extension(const Policy &policy) {
    // An extension set by hand changes the name only, not the codec.
    return policy.compressext ? *policy.compressext : codec_info(policy.codec).extension;
}

int compression_level(const Policy &policy) {
    return policy.level ? *policy.level : codec_info(policy.codec).usual;
}

std::string date_format(const Policy &policy) {
    if (policy.dateformat) {
        return *policy.dateformat;
    }
    // Hourly names need the hour, or the second rotation of a day would find
    // its name taken.
    return policy.criterion == Criterion::hourly ? "-%Y%m%d%H" : "-%Y%m%d";
}

} // namespace rotate
