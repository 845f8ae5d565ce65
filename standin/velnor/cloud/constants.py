"""Cloud constants the actions read."""

# Environment label that the cloud puts into the API addresses it hands out.
VELNOR_ENV_SUBDOMAIN = "dev"
