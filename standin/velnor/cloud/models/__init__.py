"""Data models of the cloud's answers."""
