/* GnuTLS's header reaches its allocator variables through import slots, as
   for a DLL's data, even when the library is linked in statically, as the
   Windows build does: these are the slots, each holding its variable's
   address. */
extern char gnutls_malloc, gnutls_realloc, gnutls_calloc, gnutls_free, gnutls_strdup;

void* __imp_gnutls_malloc = &gnutls_malloc;
void* __imp_gnutls_realloc = &gnutls_realloc;
void* __imp_gnutls_calloc = &gnutls_calloc;
void* __imp_gnutls_free = &gnutls_free;
void* __imp_gnutls_strdup = &gnutls_strdup;
