// The translation unit that carries the benchmarks' precompiled header.
