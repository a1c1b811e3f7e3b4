// The loopback relay of the database client's fault tests, built into this test binary as well: the
// outage tests here stop it to take the server away.
#include "pg/pg_test_helpers.cpp"
