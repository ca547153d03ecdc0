// A library with the first of the GSSAPI functions the program takes and
// none of the others: its load is refused and it is closed again.
extern "C" __attribute__((visibility("default"))) int gss_import_name() {
    return 0;
}
