// Removed once the plug-in has sources of its own.
