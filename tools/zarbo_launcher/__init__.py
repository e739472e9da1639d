"""Parts of the zarbo-serve launcher: the show file, the console, and the
controller key with the address that carries it."""
