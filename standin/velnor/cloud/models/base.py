"""Models of the cloud's answers."""

from typing import Any


class DeployResponse:
    """The "details" of a deploy answer.

    Fields the client does not know are kept in `extra`, so a newer cloud answering with more
    entries does not break older clients.
    """

    def __init__(
        self,
        application_uuid: str | None = None,
        domain_url: str | None = None,
        deployment_id: str | None = None,
        application_name: str | None = None,
        **extra: Any,
    ) -> None:
        self.application_uuid = application_uuid
        self.domain_url = domain_url
        self.deployment_id = deployment_id
        self.application_name = application_name
        self.extra = extra

    def __repr__(self) -> str:
        return (
            f"DeployResponse(application_uuid={self.application_uuid!r}, "
            f"domain_url={self.domain_url!r}, deployment_id={self.deployment_id!r}, "
            f"application_name={self.application_name!r}, extra={self.extra!r})"
        )
