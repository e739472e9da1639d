"""Parts of the zarbo-serve launcher: the show file and the console."""
