/* Prints the library version and checks a handle's life. */
#include <stdio.h>

#include <pelk.h>

int main(void) {
    uint32_t major, minor, minor_minor;
    int build;
    void* handle = NULL;
    if (pelk_client_version(&major, &minor, &minor_minor, &build) != PELK_OK) return 1;
    if (pelk_init() != PELK_OK || pelk_init_connection_handle(&handle) != PELK_OK) return 1;
    /* A handle that never connected must refuse a read with PELK_NOT_CONNECTED. Any other result
       exits with status 1. */
    if (pelk_read(handle, NULL, 0, NULL, NULL, NULL, false, NULL) != PELK_NOT_CONNECTED) return 1;
    if (pelk_delete_connection_handle(handle) != PELK_OK) return 1;
    /* Printed only after every check has passed. */
    printf("pelk %u.%u.%u.%d\n", major, minor, minor_minor, build);
    return 0;
}
