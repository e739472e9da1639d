"""The zarbo-serve launcher (`main` in serve.py) and its parts: the show
file and the console."""
