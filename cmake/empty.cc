// Keeps object libraries non-empty while a directory has no sources yet.
