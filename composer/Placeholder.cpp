// Removed once the service has sources of its own.
