/* A DLL without a version resource, for the package check's cases. */
int plainLibrary(void) { return 0; }
