// The version of the project that a product was built from, kept as text in
// the file (`strings -a libcrunch.so | grep spotlibs`); nothing refers to it
// and it is not exported.
[[gnu::used]] static const char kBuiltFrom[] = "spotlibs " SPOT_VERSION;
