// The formats a rotated generation can be compressed in: the ones every
// admin's zcat, zstdcat and xzcat read, each written in process.
#pragma once

enum class Codec { gzip, zstd, xz };
