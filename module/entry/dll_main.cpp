// Placeholder until the module entry lands.
