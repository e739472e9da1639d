"""The zarbo-serve launcher (`main` in serve.py) and its parts: the show
file, the console, and the controller key with the address that carries it."""
