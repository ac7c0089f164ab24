// Preprocessor helpers for expanding host_functions.def: applying a macro to
// each "Kind name" parameter of a row, and taking a parameter apart by
// prefixing its kind.
#pragma once

#define KEX_HF_CAT(a, b) KEX_HF_CAT_(a, b)
#define KEX_HF_CAT_(a, b) a##b
#define KEX_HF_STR(x) KEX_HF_STR_(x)
#define KEX_HF_STR_(x) #x
#define KEX_HF_UNPAREN(...) __VA_ARGS__

// The number of parameters, 0 to 5.
#define KEX_HF_COUNT(...) KEX_HF_COUNT_(__VA_OPT__(__VA_ARGS__, ) 5, 4, 3, 2, 1, 0)
#define KEX_HF_COUNT_(a, b, c, d, e, n, ...) n

// m(p) for each parameter, separated by commas.
#define KEX_HF_EACH(m, ...) KEX_HF_CAT(KEX_HF_EACH_, KEX_HF_COUNT(__VA_ARGS__))(m __VA_OPT__(, ) __VA_ARGS__)
#define KEX_HF_EACH_0(m)
#define KEX_HF_EACH_1(m, a) m(a)
#define KEX_HF_EACH_2(m, a, b) m(a), m(b)
#define KEX_HF_EACH_3(m, a, b, c) m(a), m(b), m(c)
#define KEX_HF_EACH_4(m, a, b, c, d) m(a), m(b), m(c), m(d)
#define KEX_HF_EACH_5(m, a, b, c, d, e) m(a), m(b), m(c), m(d), m(e)

// m(p) for each parameter, each preceded by a comma.
#define KEX_HF_EACH_AFTER_COMMA(m, ...) \
  KEX_HF_CAT(KEX_HF_AFTER_, KEX_HF_COUNT(__VA_ARGS__))(m __VA_OPT__(, ) __VA_ARGS__)
#define KEX_HF_AFTER_0(m)
#define KEX_HF_AFTER_1(m, a) , m(a)
#define KEX_HF_AFTER_2(m, a, b) , m(a), m(b)
#define KEX_HF_AFTER_3(m, a, b, c) , m(a), m(b), m(c)
#define KEX_HF_AFTER_4(m, a, b, c, d) , m(a), m(b), m(c), m(d)
#define KEX_HF_AFTER_5(m, a, b, c, d, e) , m(a), m(b), m(c), m(d), m(e)

// A parameter "Kind name" as a raw entry parameter, a kind-typed parameter,
// a body parameter, its bare name and its name as a string.
#define KEX_HF_RAW_PARAM(p) ::kp_io::internal::raw_arg::p
#define KEX_HF_KIND_PARAM(p) ::kp_io::internal::arg_kind::p
#define KEX_HF_BODY_PARAM(p) ::kp_io::internal::body_arg::p
#define KEX_HF_NAME(p) KEX_HF_CAT(KEX_HF_NAME_OF_, p)
#define KEX_HF_NAME_STRING(p) KEX_HF_STR(KEX_HF_NAME(p))

#define KEX_HF_NAME_OF_Slice
#define KEX_HF_NAME_OF_Array4
#define KEX_HF_NAME_OF_Array32
#define KEX_HF_NAME_OF_Array33
#define KEX_HF_NAME_OF_Array64
#define KEX_HF_NAME_OF_Array65
#define KEX_HF_NAME_OF_Seed
#define KEX_HF_NAME_OF_ValueList
#define KEX_HF_NAME_OF_PairList
#define KEX_HF_NAME_OF_TrieVersion
#define KEX_HF_NAME_OF_LogLevel
#define KEX_HF_NAME_OF_Text
#define KEX_HF_NAME_OF_U32
#define KEX_HF_NAME_OF_U64

// The import name, the span name (the import name without "ext_" and the
// interface word) and the identifier of a row.
#define KEX_HF_IMPORT_NAME(interface, function, version) "ext_" #interface "_" #function "_version_" #version
#define KEX_HF_SPAN_NAME(function, version) #function "_version_" #version
#define KEX_HF_ID(interface, function, version) interface##_##function##_version_##version

// The parameter list of a body: the body shape decides what comes first.
#define KEX_HF_BODY_PARAMS(body, ...) KEX_HF_CAT(KEX_HF_BODY_PARAMS_, body)(__VA_ARGS__)
#define KEX_HF_BODY_PARAMS_Direct(...) (KEX_HF_EACH(KEX_HF_BODY_PARAM, __VA_ARGS__))
#define KEX_HF_BODY_PARAMS_Externalities(...) \
  (::kp_externalities::Externalities & externalities KEX_HF_EACH_AFTER_COMMA(KEX_HF_BODY_PARAM, __VA_ARGS__))
#define KEX_HF_BODY_PARAMS_Allocator(...) \
  (::kc_executor_common::HostCallContext & context KEX_HF_EACH_AFTER_COMMA(KEX_HF_BODY_PARAM, __VA_ARGS__))
