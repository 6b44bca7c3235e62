// Stand-ins for dlopen and its companions in the static quill binary, under the
// names that the build gives SQLite's references to them (see
// StaticLibraries.cmake). SQLite calls them only to load extensions, which quill
// never enables; loading always fails here.
extern "C" {

void* quill_static_dlopen(const char*, int) { return nullptr; }
void* quill_static_dlsym(void*, const char*) { return nullptr; }
int quill_static_dlclose(void*) { return 0; }
char* quill_static_dlerror() {
    static char message[] = "the static quill binary cannot load shared objects";
    return message;
}

}
