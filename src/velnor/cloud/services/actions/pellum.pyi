"""Exposes the application's database to an IP address."""

from typing import Any

from velnor.cloud.services.actions.base import CloudActionBase

class PellumAction(CloudActionBase):
    def action(
        self,
        application_name: str | None = None,
        application_uuid: str | None = None,
        ip_address: str | None = None,
    ) -> dict[str, Any]: ...
