"""serve: the web view of the index (Flask, served by waitress)."""
